#include "zarvorestore/batch_reader.h"

#include <algorithm>
#include <cstdint>

#include "base/format.h"
#include "common/db/bson_source.h"

namespace zarvorestore {

namespace {

constexpr size_t kReadChunk = 64 << 10;

int32_t loadLength(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24);
}

}  // namespace

bool BatchReader::Fill(DocBatch& batch, const std::function<bool()>& admit) {
  if (done_) return false;
  for (bool shortRead = false;;) {
    while (batch.Tail().size() >= 4) {
      const int32_t size = loadLength(batch.Tail().data());
      if (size < 5 || size > common::db::kMaxBSONSize) {
        err_ = base::Errorf("invalid BSONSize: %v bytes", size);
        done_ = true;
        return false;
      }
      const auto need = static_cast<size_t>(size);
      if (batch.Count() >= maxDocs_) return true;
      if (batch.Docs().size() + need > batch.Capacity()) {
        // It starts the next batch, or is a batch of its own.
        if (batch.Count() > 0) return true;
        batch.Grow(need);
      }
      if (batch.Tail().size() < need) break;
      if (!admit()) {
        done_ = true;
        return false;
      }
      batch.Take(need);
    }
    if (shortRead && batch.Count() > 0) return true;
    if (streamEnd_) {
      end(batch);
      return false;
    }
    if (batch.RoomSize() == 0) return true;  // full of whole documents
    // Reads of a moderate size: what is read past the batch's last document
    // is copied into the next batch, and a batch of a few documents (a small
    // --batchSize) touches little memory.
    const size_t want = std::min(batch.RoomSize(), kReadChunk);
    base::IoResult r = in_.Read(std::span<char>(batch.Room(want), want));
    batch.Fill(r.n);
    if (r.err) streamEnd_ = r.err;
    shortRead = r.n < want;
  }
}

void BatchReader::end(const DocBatch& batch) {
  done_ = true;
  const size_t tail = batch.Tail().size();
  if (!streamEnd_.SameAs(base::ErrEOF())) {
    err_ = streamEnd_;
  } else if (tail == 0) {
    err_ = {};  // the clean end, right after a document
  } else if (tail == 4) {
    err_ = base::Errorf("invalid bson: %v", base::ErrEOF());
  } else {
    err_ = base::ErrUnexpectedEOF();
  }
}

}  // namespace zarvorestore
