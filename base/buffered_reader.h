// A reader for callers that ask for a few bytes at a time (a length, then
// the item it announces): reads come from a buffer that large reads of the
// stream fill, so the stream sees a few large reads instead of one per item.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace base {

class BufferedReader : public ReadCloser {
 public:
  // size: the buffer's size, and the size of each read of the stream.
  BufferedReader(std::unique_ptr<ReadCloser> in, size_t size);

  // What the buffer holds first; a read at least as large as the buffer,
  // with the buffer empty, goes straight to the stream. The stream's error
  // comes after the bytes read before it.
  IoResult Read(std::span<char> buf) override;
  // Closes the stream.
  Error Close() override { return in_->Close(); }

 private:
  std::unique_ptr<ReadCloser> in_;
  std::vector<char> buf_;
  size_t size_;
  size_t pos_ = 0, end_ = 0;  // the bytes of buf_ not yet read
  Error err_;                 // what the stream returned after the buffered bytes
};

}  // namespace base
