// Readers for tests of stream code: one that hands out a single byte per call
// and one that fails after a given number of bytes.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace common::archive::testing {

class OneByteReader : public base::Reader {
 public:
  explicit OneByteReader(std::string data) : data_(std::move(data)) {}
  base::IoResult Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return {0, base::ErrEOF()};
    if (buf.empty()) return {0, {}};
    buf[0] = data_[pos_++];
    return {1, {}};
  }
  size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Serves the first `fail_at` bytes of data, then fails with `err` for ever.
class FailingReader : public base::Reader {
 public:
  FailingReader(std::string data, size_t fail_at, base::Error err)
      : data_(std::move(data)), fail_at_(std::min(fail_at, data_.size())), err_(std::move(err)) {}
  base::IoResult Read(std::span<char> buf) override {
    if (pos_ >= fail_at_) return {0, err_};
    size_t n = std::min(buf.size(), fail_at_ - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t fail_at_;
  base::Error err_;
  size_t pos_ = 0;
};

}  // namespace common::archive::testing
