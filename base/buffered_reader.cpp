/*
 * Serves small reads from buf_ and refills it only once pos_ reaches end_; an error that arrives
 * with data waits in err_ until that data is used up.
 */
#include "base/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace base {

BufferedReader::BufferedReader(std::unique_ptr<ReadCloser> in, size_t size) : in_(std::move(in)), size_(size) {}

IoResult BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return {0, {}};
  if (pos_ == end_) {
    if (err_) return {0, err_};
    if (buf.size() >= size_) return in_->Read(buf);
    if (buf_.empty()) buf_.resize(size_);  // only once a small read needs it
    IoResult r = in_->Read(buf_);
    pos_ = 0;
    end_ = r.n;
    err_ = r.err;
    // No bytes and no error is passed on as is, and the next call reads again.
    if (end_ == 0) return {0, err_ ? err_ : Error()};
  }
  const size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

}  // namespace base
