#include "base/io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>

namespace base {
namespace {

// Hands out one byte per call, then fails or ends.
class TrickleReader : public Reader {
 public:
  TrickleReader(std::string data, Error end) : data_(std::move(data)), end_(std::move(end)) {}
  IoResult Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return {0, end_};
    buf[0] = data_[pos_++];
    return {1, {}};
  }

 private:
  std::string data_;
  Error end_;
  size_t pos_ = 0;
};

TEST(ReadFullTest, TellsCleanEndFromCutEnd) {
  char buf[4];
  {
    TrickleReader r("", ErrEOF());
    IoResult res = ReadFull(r, buf);
    EXPECT_EQ(res.n, 0u);
    EXPECT_TRUE(Is(res.err, ErrEOF()));
  }
  {
    TrickleReader r("ab", ErrEOF());
    IoResult res = ReadFull(r, buf);
    EXPECT_EQ(res.n, 2u);
    EXPECT_TRUE(Is(res.err, ErrUnexpectedEOF()));
  }
  {
    TrickleReader r("abcdef", ErrEOF());
    IoResult res = ReadFull(r, buf);
    EXPECT_EQ(res.n, 4u);
    EXPECT_FALSE(res.err);
    EXPECT_EQ(std::string(buf, 4), "abcd");
  }
  {
    Error broken = NewError("disk on fire");
    TrickleReader r("a", broken);
    IoResult res = ReadFull(r, buf);
    EXPECT_EQ(res.n, 1u);
    EXPECT_TRUE(Is(res.err, broken));
  }
}

TEST(ReadAllTest, ReadsToEndAndPassesErrorsOn) {
  TrickleReader ok("hello", ErrEOF());
  EXPECT_EQ(ReadAll(ok).value(), "hello");
  Error broken = NewError("broken");
  TrickleReader bad("he", broken);
  auto res = ReadAll(bad);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), broken));
}

TEST(FileTest, WritesAndReadsBackAndReportsMissingFile) {
  auto path = (std::filesystem::temp_directory_path() / "base_io_test.bin").string();
  {
    auto f = File::Create(path);
    ASSERT_TRUE(f);
    EXPECT_FALSE((*f)->Write(std::string("a\0b", 3)).err);
    EXPECT_FALSE((*f)->Close());
    EXPECT_TRUE(Is((*f)->Close(), ErrClosed()));
  }
  {
    auto f = File::Open(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(ReadAll(**f).value(), std::string("a\0b", 3));
  }
  // Closed first: Windows refuses to delete a file that is still open.
  std::filesystem::remove(path);
  auto missing = File::Open(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("open " + path + ": ", 0), 0u);
}

TEST(BorrowedReaderTest, ReadsTheLentStreamAndLeavesItOpen) {
  File* f = nullptr;
  auto path = (std::filesystem::temp_directory_path() / "base_borrowed_reader_test.bin").string();
  {
    auto w = File::Create(path);
    ASSERT_TRUE(w);
    ASSERT_FALSE((*w)->Write("abcdef").err);
    ASSERT_FALSE((*w)->Close());
  }
  auto opened = File::Open(path);
  ASSERT_TRUE(opened);
  std::shared_ptr<File> owned = std::move(*opened);
  f = owned.get();
  {
    BorrowedReader by_ref(*f);
    char buf[2];
    ASSERT_EQ(ReadFull(by_ref, buf).n, 2u);
    EXPECT_FALSE(by_ref.Close());
  }
  // Still open after the borrower's Close: the owner reads on, and closes.
  BorrowedReader shared(owned);
  owned.reset();  // the borrower keeps the stream alive
  EXPECT_EQ(ReadAll(shared).value(), "cdef");
  EXPECT_FALSE(f->Close());
  std::filesystem::remove(path);
}

// The system's full device takes an open and fails the flush of buffered
// bytes: the close of a file whose data never reached the disk.
TEST(FileTest, CloseErrorOfAWrittenFileIsReturnedOrHandedToTheHandler) {
  const std::string full = "/dev/full";
  if (!std::filesystem::exists(full)) GTEST_SKIP() << "no " << full << " here";
  {
    auto f = File::Create(full);
    ASSERT_TRUE(f);
    EXPECT_FALSE((*f)->Write("x").err);  // buffered
    Error err = (*f)->Close();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("close " + full + ": ", 0), 0u) << err.Text();
  }
  std::vector<Error> handled;
  {
    auto f = File::Create(full);
    ASSERT_TRUE(f);
    (*f)->OnCloseError([&](const Error& err) { handled.push_back(err); });
    EXPECT_FALSE((*f)->Write("x").err);
  }
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].Text().rfind("close " + full + ": ", 0), 0u) << handled[0].Text();
  // A file closed before it is destroyed leaves the handler nothing.
  {
    auto f = File::Create(full);
    ASSERT_TRUE(f);
    (*f)->OnCloseError([&](const Error& err) { handled.push_back(err); });
    EXPECT_FALSE((*f)->Close());
  }
  EXPECT_EQ(handled.size(), 1u);
}

TEST(Utf8CompletePrefixTest, HoldsBackOnlyASequenceCutAtTheEnd) {
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"caf\xC3\xA9", 5},        // é complete
      {"caf\xC3", 3},            // é cut after its lead byte
      {"\xD0\xBA\xD0", 2},       // к, then the lead of the next
      {"a\xE6\x95", 1},          // three-byte sequence, two bytes in
      {"a\xE6\x95\xB0", 4},      // and complete
      {"x\xF0\x9F\x98", 1},      // four-byte sequence cut after three
      {"x\xF0\x9F\x98\x80", 5},  // and complete
      {"\x80\x80\x80\x80", 4},   // stray continuation bytes are not held
      {"ab\xFF", 3},             // nor a byte that starts no sequence
      {"ab\xC0", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8CompletePrefix(c.text), c.want) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace base
