/*
 * Queues documents into one driver bulk, made in the constructor and used for every batch, and
 * sends it when the next document would pass the document count or the byte bound. Insert encodes
 * and hands over to InsertRaw, which calls Send before it queues; InsertBorrowed goes through Send
 * too, so batches leave in call order.
 */
#include "common/db/bulk_inserter.h"

#include "base/format.h"
#include "common/db/bson_source.h"
#include "common/db/connection_error.h"
#include "platform/bson/codec.h"

namespace common::db {

BufferedBulkInserter::BufferedBulkInserter(driver::Collection collection, int docLimit, bool continueOnError)
    : collection_(std::move(collection)), continueOnError_(continueOnError), docLimit_(docLimit) {
  Reset();
}

void BufferedBulkInserter::Reset() {
  bulk_ = collection_.NewBulk();
  if (continueOnError_ || unordered_) bulk_.Unordered();
  byteCount_ = 0;
  docCount_ = 0;
}

base::Error BufferedBulkInserter::Send() {
  if (docCount_ == 0) return {};
  byteCount_ = 0;
  docCount_ = 0;
  // The bulk lives on: it holds the reply still to be read.
  return bulk_.Send();
}

base::Error BufferedBulkInserter::Insert(const bson::Value& doc) {
  if (const auto* raw = doc.Get<bson::RawDoc>()) return InsertRaw(raw->bytes);
  auto bytes = bson::Marshal(doc);
  if (!bytes) return base::Errorf("bson encoding error: %v", bytes.error());
  return InsertRaw(*bytes);
}

base::Error BufferedBulkInserter::InsertRaw(std::string_view doc) {
  base::Error err;
  // A document larger than the byte bound forms a batch of its own.
  const auto size = static_cast<int64_t>(doc.size());
  // With docLimit_ 2, the third document finds docCount_ at 2 and sends the first two. With a
  // limit of 0 the first document comes here as well, but Send returns at once on an empty queue.
  if (docCount_ >= docLimit_ || byteCount_ + size > kMaxBSONSize) err = Send();
  ++docCount_;
  byteCount_ += static_cast<int>(size);
  bulk_.Insert(doc);
  return err;
}

base::Error BufferedBulkInserter::InsertBorrowed(std::string_view docs) {
  base::Error err = Send();
  bulk_.InsertBorrowed(docs);
  return WorseInsertError(err, bulk_.Send());
}

base::Error BufferedBulkInserter::Flush() {
  // With nothing queued, replies to earlier batches may still be waiting, so the bulk is flushed
  // even then.
  base::Error err = docCount_ == 0 ? bulk_.Flush() : bulk_.Run();
  byteCount_ = 0;
  docCount_ = 0;
  return err;
}

void BufferedBulkInserter::Unordered() {
  unordered_ = true;
  bulk_.Unordered();
}

}  // namespace common::db
