/*
 * Feeds scripted bytes to ReadPassFromStdin and checks three things: the password returned, the
 * bytes left unread, and that no read asked for more than one byte. The last check matters because
 * a larger request could swallow data meant for whoever reads the input next.
 */
#include "common/password/password.h"

#include <gtest/gtest.h>

namespace common::password {
namespace {

using namespace std::string_literals;

// A reader that hands out its bytes and records the largest read asked for.
class RecordingReader : public base::Reader {
 public:
  explicit RecordingReader(std::string data, base::Error end = base::ErrEOF())
      : data_(std::move(data)), end_(std::move(end)) {}
  base::IoResult Read(std::span<char> buf) override {
    largest_request_ = std::max(largest_request_, buf.size());
    // The end is reported by a read of its own, after the last byte has been delivered, never
    // together with data.
    if (pos_ == data_.size()) return {0, end_};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }
  std::string Rest() const { return data_.substr(pos_); }
  size_t largest_request() const { return largest_request_; }

 private:
  std::string data_;
  base::Error end_;
  size_t pos_ = 0;
  size_t largest_request_ = 0;
};

TEST(ReadPassFromStdin, Table) {
  struct Case {
    std::string input;
    std::string password;
    std::string rest;  // what is left unread after the password
  };
  // In the first case the carriage return already ends the password, so the line feed stays
  // unread. The s suffix keeps the bytes after the embedded zero, and the split literals stop the
  // hex escape from taking in the c of cret.
  const Case cases[] = {
      {"abc\r\n", "abc", "\n"},
      {"abc\nnext line", "abc", "next line"},
      {"ab", "ab", ""},
      {"", "", ""},
      {"\n", "", ""},
      {"ab\bd\n", "ad", ""},
      {"ab\x7f\x7f\x7fz\n", "z", ""},  // removing from an empty password is harmless
      {"a\0b\n"s, "ab", ""},
      {"se\x03"
       "cret",
       "se", "cret"},
      {"se\x04"
       "cret",
       "se", "cret"},
      {"p\xc3\xa4ss\n", "p\xc3\xa4ss", ""},
  };
  for (const auto& c : cases) {
    RecordingReader in(c.input);
    EXPECT_EQ(ReadPassFromStdin(in), c.password);
    EXPECT_EQ(in.Rest(), c.rest);
    EXPECT_LE(in.largest_request(), 1u) << "reads must not go past the password";
  }
}

TEST(ReadPassFromStdin, ReadErrorEndsThePassword) {
  RecordingReader in("xy", base::NewError("read failed"));
  EXPECT_EQ(ReadPassFromStdin(in), "xy");
}

}  // namespace
}  // namespace common::password
