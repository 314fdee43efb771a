/*
 * Keeps written bytes in memory and returns them in order through Read, whose offset is separate
 * from the end that Write appends to.
 */
#include "common/archive/metadata_file.h"

#include <algorithm>
#include <cstring>

namespace common::archive {

base::IoResult MetadataFile::Write(std::string_view data) {
  buf_.append(data);
  return {data.size(), {}};
}

base::IoResult MetadataFile::Read(std::span<char> buf) {
  if (read_ >= buf_.size()) return {0, base::ErrEOF()};
  size_t n = std::min(buf.size(), buf_.size() - read_);
  std::memcpy(buf.data(), buf_.data() + read_, n);
  read_ += n;
  pos_.fetch_add(static_cast<int64_t>(n));
  return {n, {}};
}

}  // namespace common::archive
