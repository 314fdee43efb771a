#include "common/db/bson_source.h"

#include <gtest/gtest.h>

#include <vector>

namespace common::db {
namespace {

std::string Length(int32_t n) {
  auto u = static_cast<uint32_t>(n);
  return {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16), static_cast<char>(u >> 24)};
}

// A document of exactly n bytes ({"x": "..."} padded to the size).
std::string Doc(int32_t n, char fill = 'a') {
  std::string d = Length(n);
  d += '\x02';
  d += "x";
  d += '\0';
  int32_t text_len = n - 12;  // less the length, type, name, text length and end bytes
  d += Length(text_len);
  d.append(static_cast<size_t>(text_len - 1), fill);
  d += '\0';
  d += '\0';
  return d;
}

// Hands out its data in pieces of at most `chunk` bytes, then ends with `end`.
class ChunkedReader : public base::ReadCloser {
 public:
  ChunkedReader(std::string data, size_t chunk, base::Error end = base::ErrEOF(), base::Error close_err = {})
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)), close_err_(close_err) {}
  base::IoResult Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return {0, end_};
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }
  base::Error Close() override {
    ++closes;
    return close_err_;
  }
  int closes = 0;

 private:
  std::string data_;
  size_t chunk_;
  base::Error end_;
  base::Error close_err_;
  size_t pos_ = 0;
};

struct Outcome {
  std::vector<std::string> docs;
  base::Error err;
};

Outcome ReadAllDocs(BSONSource& src) {
  Outcome o;
  while (auto doc = src.LoadNext()) o.docs.emplace_back(*doc);
  o.err = src.Err();
  return o;
}

using Opener = std::unique_ptr<BSONSource> (*)(std::unique_ptr<base::ReadCloser>);
const Opener kOpeners[] = {&OpenBSONSource, &OpenBSONSourceUnbuffered};

TEST(BSONSource, LengthRules) {
  const std::string d16 = Doc(16), d20 = Doc(20, 'b');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> docs;
    std::string err;  // "" for a clean end
  };
  const Case cases[] = {
      {"zero bytes", "", {}, ""},
      {"one whole document", d16, {d16}, ""},
      {"two documents", d16 + d20, {d16, d20}, ""},
      {"smallest document", Length(5) + '\0', {Length(5) + '\0'}, ""},
      {"one extra byte", d16 + "x", {d16}, "unexpected EOF"},
      {"three extra bytes", d16 + "xyz", {d16}, "unexpected EOF"},
      {"a length and nothing more", d16 + Length(5), {d16}, "invalid bson: EOF"},
      {"a document cut short", d16 + d20.substr(0, 10), {d16}, "unexpected EOF"},
      {"length 4", Length(4) + std::string(8, '\0'), {}, "invalid BSONSize: 4 bytes"},
      {"length 0", Length(0), {}, "invalid BSONSize: 0 bytes"},
      {"terminator bytes", d16 + "\xff\xff\xff\xff", {d16}, "invalid BSONSize: -1 bytes"},
      {"one byte over 16 MiB", Length(kMaxBSONSize + 1), {}, "invalid BSONSize: 16777217 bytes"},
  };
  for (Opener open : kOpeners) {
    for (const auto& c : cases) {
      // Pieces of 3 bytes exercise reads that return less than asked.
      auto src = open(std::make_unique<ChunkedReader>(c.input, 3));
      Outcome o = ReadAllDocs(*src);
      EXPECT_EQ(o.docs, c.docs) << c.name;
      EXPECT_EQ(o.err.Text(), c.err) << c.name;
    }
  }
}

TEST(BSONSource, EndOfStreamErrorsKeepTheirIdentity) {
  auto src = OpenBSONSource(std::make_unique<base::StringReader>(Length(5)));
  EXPECT_FALSE(src->LoadNext());
  EXPECT_TRUE(base::Is(src->Err(), base::ErrEOF()));

  src = OpenBSONSource(std::make_unique<base::StringReader>(Doc(16).substr(0, 7)));
  EXPECT_FALSE(src->LoadNext());
  EXPECT_TRUE(base::Is(src->Err(), base::ErrUnexpectedEOF()));
}

TEST(BSONSource, DocumentOfExactlyTheLimit) {
  const std::string big = Doc(kMaxBSONSize);
  for (Opener open : kOpeners) {
    auto src = open(std::make_unique<ChunkedReader>(big + Doc(16), 1 << 20));
    auto first = src->LoadNext();
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first == big);
    auto second = src->LoadNext();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, Doc(16));
    EXPECT_FALSE(src->LoadNext());
    EXPECT_FALSE(src->Err());
  }
}

TEST(BSONSource, ReadErrorsPassThrough) {
  base::Error broken = base::NewError("read /x: input/output error");
  const std::string inputs[] = {"", "\x0c\x00", Doc(16).substr(0, 4), Doc(16).substr(0, 9)};
  for (const auto& input : inputs) {
    auto src = OpenBSONSource(std::make_unique<ChunkedReader>(input, 64, broken));
    EXPECT_FALSE(src->LoadNext());
    EXPECT_TRUE(src->Err().SameAs(broken)) << src->Err().Text();
  }
}

TEST(BSONSource, BufferedSourceReadsIntoOneBuffer) {
  // Documents of many sizes, more than the buffer holds, so that it is read
  // into again and again and documents cross the ends of its reads.
  std::string input;
  std::vector<std::string> docs;
  for (int i = 0; i < 60; ++i) {
    docs.push_back(Doc(16 + (i * 7919 % 40) * 31 + (i % 3 == 0 ? 600000 : 0), 'a' + i % 26));
    input += docs.back();
  }
  input += Doc(kMaxBSONSize, 'q');
  docs.push_back(Doc(kMaxBSONSize, 'q'));
  for (size_t chunk : {size_t{4093}, size_t{1} << 22}) {
    auto src = OpenBSONSource(std::make_unique<ChunkedReader>(input, chunk));
    // The buffer grows a few times, from its small first size to the whole
    // one, never per document.
    const char* first = nullptr;
    int moves = 0;
    size_t i = 0;
    while (auto doc = src->LoadNext()) {
      ASSERT_LT(i, docs.size());
      EXPECT_TRUE(*doc == docs[i]) << "document " << i;
      if (first && !(doc->data() >= first && doc->data() + doc->size() <= first + kMaxBSONSize)) {
        first = nullptr;
        ++moves;
      }
      if (!first) first = doc->data();
      ++i;
    }
    EXPECT_LE(moves, 8) << "documents lie outside one reusable buffer";
    EXPECT_EQ(i, docs.size());
    EXPECT_FALSE(src->Err()) << src->Err().Text();
    EXPECT_EQ(src->TakeLast(), "");
  }
}

TEST(BSONSource, TellsWhetherTheNextDocumentNeedsARead) {
  // Reads of 100 bytes over documents of 40: the source knows when the next
  // document (or the end of the stream) is already at hand.
  std::string input;
  for (int i = 0; i < 5; ++i) input += Doc(40, 'a' + i);
  auto src = OpenBSONSource(std::make_unique<ChunkedReader>(input, 100));
  std::vector<bool> buffered;
  do buffered.push_back(src->NextIsBuffered());
  while (src->LoadNext());
  // Nothing before the first read; the third document is cut by the end of
  // the first read; the end of the stream is known only once a read said so.
  EXPECT_EQ(buffered, (std::vector<bool>{false, true, false, true, true, false}));
  EXPECT_TRUE(src->NextIsBuffered());
  EXPECT_FALSE(src->Err());

  // A bad length is reported without reading further.
  auto bad = OpenBSONSource(std::make_unique<ChunkedReader>(Length(3) + std::string(200, 'x'), 100));
  EXPECT_FALSE(bad->NextIsBuffered());
  EXPECT_FALSE(bad->LoadNext());
  EXPECT_TRUE(bad->NextIsBuffered());

  auto unbuffered = OpenBSONSourceUnbuffered(std::make_unique<base::StringReader>(input));
  ASSERT_TRUE(unbuffered->LoadNext());
  EXPECT_FALSE(unbuffered->NextIsBuffered());
}

TEST(BSONSource, UnbufferedDocumentsCanBeKept) {
  auto src = OpenBSONSourceUnbuffered(std::make_unique<base::StringReader>(Doc(16) + Doc(40)));
  ASSERT_TRUE(src->LoadNext());
  std::string first = src->TakeLast();
  ASSERT_TRUE(src->LoadNext());
  std::string second = src->TakeLast();
  EXPECT_EQ(first, Doc(16));
  EXPECT_EQ(second, Doc(40));
}

TEST(BSONSource, CloseClosesTheStreamAndReportsItsError) {
  auto reader = std::make_unique<ChunkedReader>("", 1, base::ErrEOF(), base::NewError("close failed"));
  ChunkedReader* raw = reader.get();
  auto src = OpenBSONSource(std::move(reader));
  EXPECT_EQ(src->Close().Text(), "close failed");
  EXPECT_EQ(raw->closes, 1);
}

}  // namespace
}  // namespace common::db
