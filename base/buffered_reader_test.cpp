#include "base/buffered_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace base {
namespace {

// A stream that hands out at most `piece` bytes per read, and its last bytes
// together with its end (`end`), as a file or a pipe may. Records what each
// read asked for.
class PieceReader : public ReadCloser {
 public:
  PieceReader(std::string data, size_t piece, Error end, std::vector<size_t>* asked, bool* closed = nullptr)
      : data_(std::move(data)), piece_(piece), end_(std::move(end)), asked_(asked), closed_(closed) {}
  IoResult Read(std::span<char> buf) override {
    asked_->push_back(buf.size());
    const size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, pos_ == data_.size() ? end_ : Error()};
  }
  Error Close() override {
    if (closed_) *closed_ = true;
    return {};
  }

 private:
  std::string data_;
  size_t piece_;
  Error end_;
  std::vector<size_t>* asked_;
  bool* closed_;
  size_t pos_ = 0;
};

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Reads with the given sizes in turn until the reader reports an error.
std::string ReadInSizes(Reader& r, const std::vector<size_t>& sizes, Error* end) {
  std::string out;
  for (size_t i = 0;; ++i) {
    std::vector<char> buf(sizes[i % sizes.size()]);
    IoResult res = r.Read(buf);
    out.append(buf.data(), res.n);
    if (res.err) {
      *end = res.err;
      return out;
    }
  }
}

TEST(BufferedReaderTest, DeliversEveryByteOnceWhateverTheReadSizes) {
  constexpr size_t kBuffer = 16;
  const std::string data = Bytes(1000);
  struct Case {
    const char* name;
    std::vector<size_t> reads;
    size_t piece;  // the most the stream hands out per read
  } cases[] = {
      {"single bytes", {1}, 1000},
      {"lengths then items", {4, 29}, 1000},
      {"odd sizes from a trickling stream", {3, 7, 1}, 5},
      {"as large as the buffer", {kBuffer}, 1000},
      {"larger than the buffer, short pieces", {100, 2}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> asked;
    BufferedReader r(std::make_unique<PieceReader>(data, c.piece, ErrEOF(), &asked), kBuffer);
    Error end;
    EXPECT_EQ(ReadInSizes(r, c.reads, &end), data);
    EXPECT_TRUE(Is(end, ErrEOF())) << end.Text();
  }
}

TEST(BufferedReaderTest, SmallReadsBecomeFewLargeReadsOfTheStream) {
  std::vector<size_t> asked;
  BufferedReader r(std::make_unique<PieceReader>(Bytes(1000), 1000, ErrEOF(), &asked), 256);
  Error end;
  EXPECT_EQ(ReadInSizes(r, {4}, &end).size(), 1000u);
  EXPECT_EQ(asked, (std::vector<size_t>{256, 256, 256, 256}));  // the last one brings the end with it
}

TEST(BufferedReaderTest, AReadAsLargeAsTheBufferGoesStraightToTheStream) {
  std::vector<size_t> asked;
  BufferedReader r(std::make_unique<PieceReader>(Bytes(1000), 1000, ErrEOF(), &asked), 64);
  char small[10], large[500];
  EXPECT_EQ(r.Read(small).n, 10u);  // fills the buffer: 54 bytes stay in it
  EXPECT_EQ(r.Read(large).n, 54u);  // the buffer first
  IoResult direct = r.Read(large);
  EXPECT_EQ(direct.n, 500u);
  EXPECT_EQ(std::string(large, 500), Bytes(1000).substr(64, 500));
  EXPECT_EQ(asked, (std::vector<size_t>{64, 500}));
}

TEST(BufferedReaderTest, TheStreamsErrorComesAfterTheBytesReadBeforeItAndStays) {
  std::vector<size_t> asked;
  bool closed = false;
  BufferedReader r(std::make_unique<PieceReader>(Bytes(10), 100, NewError("disk failed"), &asked, &closed), 64);
  char buf[4];
  std::string got;
  IoResult res;
  while (!(res = r.Read(buf)).err) got.append(buf, res.n);
  EXPECT_EQ(got, Bytes(10));
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(res.err.Text(), "disk failed");
  EXPECT_EQ(r.Read(buf).err.Text(), "disk failed");
  EXPECT_EQ(asked.size(), 1u);  // the stream is not asked again after its error
  EXPECT_FALSE(r.Close());
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace base
