// Inserting documents in batches: queued into one bulk insert of the driver
// and sent when a document count or 16 MiB of encoded documents is reached.
// Unordered batches with an acknowledged write concern are pipelined: a
// batch goes out before the previous batch's reply is read, so a call may
// return the write errors of an earlier batch, and Flush those of the last.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/bson/value.h"
#include "platform/driver/driver.h"

namespace common::db {

class BufferedBulkInserter {
 public:
  // collection: on the caller's own session copy. docLimit: documents per
  // batch (0 or less: one document per batch). With continueOnError the
  // batches are unordered: the server tries every document.
  BufferedBulkInserter(driver::Collection collection, int docLimit, bool continueOnError);

  // Queues a document (D, M, RawDoc or an extended JSON value of them),
  // sending the queued batch first when this document would pass either
  // bound. The document is queued even when that send fails; its error is
  // returned. An encoding failure ("bson encoding error: <cause>") changes
  // nothing.
  base::Error Insert(const bson::Value& doc);
  // The same for a document already encoded.
  base::Error InsertRaw(std::string_view doc);

  // Sends the documents lying back to back in docs as one batch, after what
  // is queued, from the caller's buffer as they are (never copied). Returns
  // once their bytes are written: docs may be reused then. Of the errors of
  // the two sends, a batch that did not run wins over write errors
  // (WorseInsertError).
  base::Error InsertBorrowed(std::string_view docs);

  // Sends what is queued and reads every reply still outstanding; starts a
  // new batch whatever the outcome.
  base::Error Flush();

  // Makes this and every later batch unordered.
  void Unordered();

 private:
  void Reset();
  // Sends the queued batch, keeping its reply outstanding where it may.
  base::Error Send();

  driver::Bulk bulk_;
  driver::Collection collection_;
  bool continueOnError_;
  int docLimit_;
  int byteCount_ = 0;
  int docCount_ = 0;
  bool unordered_ = false;
};

inline BufferedBulkInserter CreateBulkInserter(driver::Collection collection, int docLimit, bool continueOnError) {
  return BufferedBulkInserter(std::move(collection), docLimit, continueOnError);
}

}  // namespace common::db
