// Reads a stream of BSON documents (a data file, standard input, a namespace
// of an archive) straight into the batches of the collection pipeline, with
// the length rules and error texts of common::db::BSONSource: a length below
// 5 or above 16 MiB is "invalid BSONSize: <n> bytes", a stream that ends
// right after a length "invalid bson: EOF", one that ends inside a length or
// a document "unexpected EOF".
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"
#include "base/io.h"
#include "zarvorestore/batch_queue.h"

namespace zarvorestore {

class BatchReader {
 public:
  // A batch ends at `maxDocs` documents (at least one), or where the next
  // document does not fit its buffer; a document larger than the buffer is a
  // batch of its own.
  BatchReader(base::Reader& in, size_t maxDocs) : in_(in), maxDocs_(maxDocs < 1 ? 1 : maxDocs) {}

  // Adds whole documents to `batch` until it is full, the input may make the
  // next read wait (a read gave less than asked: what there is goes to the
  // workers first), or the stream ends. `admit` is asked before each
  // document joins; when it refuses, that document and the rest of the
  // stream are left unread. False once nothing more will come: the stream
  // ended (see Err) or a document was refused.
  bool Fill(DocBatch& batch, const std::function<bool()>& admit);

  // After Fill gave false: the error that ended the stream, none after a
  // clean end or a refused document.
  base::Error Err() const { return err_; }

 private:
  // Why the stream ended, once the bytes behind the whole documents tell.
  void end(const DocBatch& batch);

  base::Reader& in_;
  const size_t maxDocs_;
  base::Error streamEnd_;  // how the last read ended, once it did
  base::Error err_;
  bool done_ = false;
};

}  // namespace zarvorestore
