/*
 * Runs the parser over streams built in memory and compares the consumer calls and the exact error
 * texts. Int32LE, Item and kTerm assemble the streams, and Recorder stands in as the consumer,
 * logging calls in order and returning whichever error a test has planted. Readers that deliver
 * single bytes or fail at a chosen offset check that results don't depend on how the input arrives
 * and that a failure keeps its cause.
 */
#include "common/archive/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "common/archive/test_readers.h"

namespace common::archive {
namespace {

using testing::FailingReader;
using testing::OneByteReader;

// Works on the unsigned value, so negative lengths such as -2 shift cleanly and come out as FE FF
// FF FF.
std::string Int32LE(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  return s;
}

// A document-shaped item of the given total size: length field, filler, zero.
std::string Item(int32_t size, char fill = 'x') {
  // The five bytes taken off are the length field and the closing zero, so size must be at least
  // 5; Item(5) has no filler at all.
  return Int32LE(size) + std::string(static_cast<size_t>(size) - 5, fill) + std::string(1, '\0');
}

const std::string kTerm(terminatorBytes);

// Records every call as a line: "H<size>", "B<size>", "E".
class Recorder : public ParserConsumer {
 public:
  base::Error HeaderBSON(std::string_view doc) override {
    calls.push_back("H" + std::to_string(doc.size()));
    return header_err;
  }
  base::Error BodyBSON(std::string_view doc) override {
    calls.push_back("B" + std::to_string(doc.size()));
    // Copies the bytes, because the view is good only until the call returns.
    bodies.emplace_back(doc);
    return body_err;
  }
  base::Error End() override {
    calls.push_back("E");
    return end_err;
  }
  std::vector<std::string> calls;
  std::vector<std::string> bodies;
  // Empty by default, which lets parsing go on; a test sets one to make that call fail.
  base::Error header_err, body_err, end_err;
};

TEST(ParserTest, LengthFieldRules) {
  struct Case {
    int32_t length;
    std::string error;  // empty: accepted
  };
  // Both edges of the accepted range, 5 and 16777216, stand beside their rejected neighbours 4 and
  // 16777217. -2 lies next to the terminator value -1 and must not pass for it.
  const Case cases[] = {
      {4, "corruption found in archive; 4 is neither a valid bson length nor a archive terminator"},
      {0, "corruption found in archive; 0 is neither a valid bson length nor a archive terminator"},
      {-2, "corruption found in archive; -2 is neither a valid bson length nor a archive terminator"},
      {16777217, "corruption found in archive; 16777217 is neither a valid bson length nor a archive terminator"},
      {5, ""},
      {16777216, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The item stands in header position, where read errors come back unwrapped.
    std::string stream = c.error.empty() ? Item(c.length) + kTerm : Int32LE(c.length) + std::string(8, '\0');
    base::StringReader in(stream);
    Parser p(in);
    Recorder rec;
    base::Error err = p.ReadBlock(rec);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(rec.calls, std::vector<std::string>{"H" + std::to_string(c.length)});
    } else {
      EXPECT_EQ(err.Text(), c.error);
      ASSERT_NE(err.As<ParserError>(), nullptr);
      // A bad length is found by the parser itself, so there is no underlying error to carry.
      EXPECT_FALSE(err.As<ParserError>()->Err);
      EXPECT_TRUE(rec.calls.empty());
    }
  }
}

TEST(ParserTest, DocumentMustEndWithZeroByte) {
  // The smallest possible length, 5, leaves one byte to read after the length field, and that byte
  // is 1 instead of 0.
  base::StringReader in(std::string("\x05\x00\x00\x00\x01", 5));
  Parser p(in);
  Recorder rec;
  EXPECT_EQ(p.ReadBlock(rec).Text(),
            "corruption found in archive; bson (size: 5, byte: 1) doesn't end with a null byte");
}

// With no header read yet, a terminator is an error rather than an empty block.
TEST(ParserTest, TerminatorWhereHeaderBelongs) {
  base::StringReader in(kTerm);
  Parser p(in);
  Recorder rec;
  base::Error err = p.ReadBlock(rec);
  EXPECT_EQ(err.Text(), "corruption found in archive; consecutive terminators / headerless blocks are not allowed");
  EXPECT_FALSE(err.Cause());
}

TEST(ParserTest, WhereTheStreamEnds) {
  const std::string header = Item(10);
  const std::string body = Item(7);
  struct Case {
    std::string name;
    std::string stream;
    std::string error;
  };
  // The cause tells where the cut fell. No bytes at all for a read gives EOF, a partly filled read
  // gives unexpected EOF. The 7-byte body cut to 4 bytes has a complete length field and nothing
  // behind it, so its inner error is EOF; cut to 5 bytes, one of the three remaining bytes arrives
  // and it becomes unexpected EOF. Errors within a block carry the extra BodyBSON() layer, those
  // at a block start don't.
  const Case cases[] = {
      {"between blocks", header + body + kTerm, ""},
      {"right behind a body document", header + body, "corruption found in archive; ParserConsumer.BodyBSON() ( EOF )"},
      {"right behind the header", header, "corruption found in archive; ParserConsumer.BodyBSON() ( EOF )"},
      {"inside a body document", header + body.substr(0, 5),
       "corruption found in archive; ParserConsumer.BodyBSON() ( corruption found in archive; read bson "
       "( unexpected EOF ) )"},
      {"right behind a length field", header + body.substr(0, 4),
       "corruption found in archive; ParserConsumer.BodyBSON() ( corruption found in archive; read bson "
       "( EOF ) )"},
      {"inside a length field at a block start", header + body + kTerm + "\x21\x00",
       "corruption found in archive; I/O error reading length or terminator ( unexpected EOF )"},
      {"inside the terminator", header + body + kTerm.substr(0, 3),
       "corruption found in archive; ParserConsumer.BodyBSON() ( corruption found in archive; I/O error "
       "reading length or terminator ( unexpected EOF ) )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::StringReader in(c.stream);
    Parser p(in);
    Recorder rec;
    base::Error err = p.ReadAllBlocks(rec);
    EXPECT_EQ(err.Text(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(rec.calls, (std::vector<std::string>{"H10", "B7", "E"}));
    }
  }
}

// ReadAllBlocks turns this EOF into success, so only a direct ReadBlock call can show it. End has
// to run before the EOF is returned.
TEST(ParserTest, CleanEndIsTheEOFValueItself) {
  base::StringReader in("");
  Parser p(in);
  Recorder rec;
  EXPECT_TRUE(p.ReadBlock(rec).SameAs(base::ErrEOF()));
  EXPECT_EQ(rec.calls, std::vector<std::string>{"E"});
}

TEST(ParserTest, ConsumerErrorsAreWrappedWithTheirPlace) {
  const base::Error boom = base::NewError("boom");
  const std::string stream = Item(10) + Item(7) + kTerm;
  for (std::string where : {"HeaderBSON", "BodyBSON", "End"}) {
    SCOPED_TRACE(where);
    base::StringReader in(stream);
    Parser p(in);
    Recorder rec;
    std::string msg;
    if (where == "HeaderBSON") rec.header_err = boom, msg = "ParserConsumer.HeaderBSON()";
    if (where == "BodyBSON") rec.body_err = boom, msg = "ParserConsumer.BodyBSON()";
    if (where == "End") rec.end_err = boom, msg = "ParserConsumer.End";
    // One ReadBlock would stop at the terminator; End is reached only by the next call, which
    // finds the stream exhausted.
    base::Error err = p.ReadAllBlocks(rec);
    EXPECT_EQ(err.Text(), "corruption found in archive; " + msg + " ( boom )");
    // The wrapped error must stay findable through the cause chain, not just in the text.
    EXPECT_TRUE(base::Is(err, boom));
    ASSERT_NE(err.As<ParserError>(), nullptr);
    EXPECT_EQ(err.As<ParserError>()->Msg, msg);
  }
}

// Several blocks with empty ones among them; every body is distinct.
std::string SampleStream() {
  // Block sizes without terminators are 318, 9 and 70017 bytes. The bodies go from small to large
  // and back, so the reused buffer both grows and holds items shorter than itself.
  std::string s;
  s += Item(12, 'a') + Item(6, '1') + Item(300, '2') + kTerm;
  s += Item(9, 'b') + kTerm;
  s += Item(12, 'c') + Item(5) + Item(70000, '3') + kTerm;
  return s;
}

TEST(ParserTest, OneByteAtATimeGivesTheSameBlocks) {
  base::StringReader whole(SampleStream());
  Parser p1(whole);
  Recorder expected;
  ASSERT_TRUE(p1.ReadAllBlocks(expected).ok());
  // Pins the reference run first, so the comparison below can't succeed with two equally wrong
  // results. The terminators leave no trace in the calls, and End comes once, after the last
  // block.
  ASSERT_EQ(expected.calls, (std::vector<std::string>{"H12", "B6", "B300", "H9", "H12", "B5", "B70000", "E"}));

  // Each length field and document now has to be gathered from many short reads.
  OneByteReader slow(SampleStream());
  Parser p2(slow);
  Recorder got;
  ASSERT_TRUE(p2.ReadAllBlocks(got).ok());
  EXPECT_EQ(got.calls, expected.calls);
  EXPECT_EQ(got.bodies, expected.bodies);
}

TEST(ParserTest, StopsExactlyAtTheBlockEndSoAnotherParserCanGoOn) {
  OneByteReader in(SampleStream());
  Parser first(in);
  Recorder rec1;
  ASSERT_TRUE(first.ReadBlock(rec1).ok());
  // The first block is three documents and a four-byte terminator, 322 bytes. A parser that read
  // ahead would have consumed more, and the second one would start in the middle of a block.
  EXPECT_EQ(in.Consumed(), 12u + 6 + 300 + 4);
  Parser second(in);
  Recorder rec2;
  ASSERT_TRUE(second.ReadAllBlocks(rec2).ok());
  EXPECT_EQ(rec2.calls, (std::vector<std::string>{"H9", "H12", "B5", "B70000", "E"}));
}

TEST(ParserTest, ReadFailureMidStream) {
  const base::Error disk = base::NewError("disk on fire");
  const std::string stream = SampleStream();
  struct Case {
    size_t fail_at;
    std::string error;
  };
  const size_t second_block = 12 + 6 + 300 + 4;
  // Offsets 0 and 322 hit the length field of a header, so the error has a single layer. Offset
  // 118 lies 100 bytes into the 300-byte body, which starts at 18, and offset 14 lies two bytes
  // into the first body's length field; both get the BodyBSON() layer around the inner error.
  const Case cases[] = {
      {0, "corruption found in archive; I/O error reading length or terminator ( disk on fire )"},
      {second_block, "corruption found in archive; I/O error reading length or terminator ( disk on fire )"},
      {12 + 6 + 100,
       "corruption found in archive; ParserConsumer.BodyBSON() ( corruption found in archive; read bson "
       "( disk on fire ) )"},
      {12 + 2,
       "corruption found in archive; ParserConsumer.BodyBSON() ( corruption found in archive; I/O error "
       "reading length or terminator ( disk on fire ) )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    FailingReader in(stream, c.fail_at, disk);
    Parser p(in);
    Recorder rec;
    base::Error err = p.ReadAllBlocks(rec);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_TRUE(base::Is(err, disk));
    // A failed read is not the end of the stream, so the consumer must not be told that it is
    // complete, even when the failure falls exactly between two blocks.
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "E"), 0);
  }
}

}  // namespace
}  // namespace common::archive
