/*
 * Checks the message codec from both sides. Small builders lay out expected bytes by hand, so the
 * encoder is compared with the protocol's layout and not with the parser; the round-trip tests
 * then parse encoder output and lean on that comparison. Refusal tests feed hand-built bad bytes
 * to the parser and bad bodies to the encoder, and the stream tests cut a byte stream at chosen
 * points. Parsed messages and bodies hold views, so the strings behind them are kept in locals
 * that live as long as the views are read.
 */
#include "platform/wire/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace wire {
namespace {

// Byte assembly written independently of the encoder, following the
// protocol's layout, so the tests check bytes against the protocol.
struct Bytes {
  // The appenders return the builder itself, so a layout reads as one chained expression ending in
  // .s; that copies the text out before the temporary builder is destroyed.
  std::string s;
  Bytes& I32(int32_t v) {
    // Goes low byte first, whatever the host's byte order. The cast to unsigned makes the shift
    // work on the plain bit pattern: -1 comes out as four 0xFF bytes and 2002 as D2 07 00 00.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
    return *this;
  }
  Bytes& I64(int64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
  Bytes& Byte(uint8_t b) {
    s.push_back(static_cast<char>(b));
    return *this;
  }
  Bytes& Str(std::string_view v) {
    s.append(v);
    return *this;
  }
  Bytes& CStr(std::string_view v) {
    // Appends the text and then its terminator. Str leaves the terminator out, which is how the
    // cases for a missing zero are built.
    s.append(v);
    s.push_back('\0');
    return *this;
  }
};

// {key: int32 v}
std::string Doc(std::string_view key, int32_t v) {
  Bytes b;
  // The length prefix counts itself, the type byte, the key with its zero, the value and the
  // closing zero. For key "a" that is 4+1+1+1+4+1 = 12, for "bb" 13; sizes in the tests below
  // follow from these. 0x10 is the BSON type for a 32-bit integer.
  b.I32(static_cast<int32_t>(4 + 1 + key.size() + 1 + 4 + 1)).Byte(0x10).CStr(key).I32(v).Byte(0);
  return b.s;
}

// A message: header with the right length, then body bytes.
std::string Message(int32_t request_id, int32_t response_to, OpCode op, const std::string& body) {
  Bytes b;
  // The declared length includes the 16 header bytes, so a 12-byte body gives 28. Malformed bodies
  // wrapped here thus pass the length check and fail on the body itself. The opcode is written as
  // given, which lets a test pass a value the enum lacks.
  b.I32(static_cast<int32_t>(16 + body.size())).I32(request_id).I32(response_to).I32(static_cast<int32_t>(op));
  return b.s + body;
}

// Encodes and flattens in one step. The result owns its bytes, so a caller may pass documents that
// are temporaries: they live until the full expression ends, after the copy is made.
std::string Encoded(const Body& body, int32_t request_id = 7, int32_t response_to = 0, EncodeOptions opts = {}) {
  auto f = Encode(request_id, response_to, body, opts);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Text());
  // A failed encode is recorded above without leaving the function; the empty string keeps the
  // caller from reading a value that is not there.
  return f ? f->Flatten() : std::string();
}

TEST(Crc32c, MatchesTheStandardCheckValueAndExtends) {
  // The published check value for CRC-32C over these nine digits; it tells this polynomial apart
  // from the ordinary CRC-32.
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(""), 0u);
  std::string long_text(1000, 'x');
  for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>(i * 7);
  // Splitting must not change the result: the CRC of the head, passed on as the running value, has
  // to give the CRC of the whole. Cut 0 covers an empty head, and 7, 8 and 9 lie on both sides of
  // an eight-byte step.
  for (size_t cut : {0u, 1u, 7u, 8u, 9u, 500u, 999u}) {
    std::string_view v(long_text);
    EXPECT_EQ(Crc32c(v.substr(cut), Crc32c(v.substr(0, cut))), Crc32c(v)) << cut;
  }
}

TEST(Encode, EachKindHasTheProtocolLayout) {
  // Declared before the cases because the bodies below hold views of these two strings.
  std::string a = Doc("a", 1), b = Doc("bb", 2);
  struct Case {
    const char* name;
    Body body;
    std::string want;
  };
  // The bodies omit what the encoder must supply. A reply's document count comes from its vector,
  // and get-more and kill-cursors start with a zero int32 that has no field. A sequence's size
  // counts itself and the identifier with its zero but not the kind byte: 4+10+12+13 = 39 here.
  // The cursor id 0x0102030405060708 has eight different bytes, so a swapped order would show.
  Case cases[] = {
      {"reply", Reply{kReplyQueryFailure, int64_t{0x0102030405060708}, 3, {a, b}},
       Message(7, 0, OpCode::kReply, Bytes().I32(2).I64(0x0102030405060708).I32(3).I32(2).Str(a).Str(b).s)},
      {"insert", Insert{kInsertContinueOnError, "db.c", {a, b}},
       Message(7, 0, OpCode::kInsert, Bytes().I32(1).CStr("db.c").Str(a).Str(b).s)},
      {"query", Query{kQuerySecondaryOk, "db.$cmd", 5, -1, a, {}},
       Message(7, 0, OpCode::kQuery, Bytes().I32(4).CStr("db.$cmd").I32(5).I32(-1).Str(a).s)},
      {"query with selector", Query{0, "db.c", 0, 10, a, b},
       Message(7, 0, OpCode::kQuery, Bytes().I32(0).CStr("db.c").I32(0).I32(10).Str(a).Str(b).s)},
      {"get more", GetMore{"db.c", 100, -5},
       Message(7, 0, OpCode::kGetMore, Bytes().I32(0).CStr("db.c").I32(100).I64(-5).s)},
      {"kill cursors", KillCursors{{1, int64_t{1} << 40}},
       Message(7, 0, OpCode::kKillCursors, Bytes().I32(0).I32(2).I64(1).I64(int64_t{1} << 40).s)},
      {"msg body only", Msg{0, a, {}}, Message(7, 0, OpCode::kMsg, Bytes().I32(0).Byte(0).Str(a).s)},
      {"msg with sequence", Msg{kMsgMoreToCome, a, {{"documents", {a, b}}}},
       Message(7, 0, OpCode::kMsg,
               Bytes()
                   .I32(2)
                   .Byte(0)
                   .Str(a)
                   .Byte(1)
                   .I32(static_cast<int32_t>(4 + 10 + a.size() + b.size()))
                   .CStr("documents")
                   .Str(a)
                   .Str(b)
                   .s)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encoded(c.body), c.want) << c.name;
  }
}

TEST(Parse, ReadsBackEveryKind) {
  std::string a = Doc("a", 1), b = Doc("bb", 2);
  {
    // The encoded bytes need a name of their own: the parsed documents point into them, and a
    // temporary would be gone before the checks read it.
    std::string bytes = Encoded(Reply{kReplyCursorNotFound, 99, 4, {a, b}}, 1, 42);
    auto m = Parse(bytes);
    // The assertion leaves the test on failure, so the accesses through m below are reached only
    // with a parsed message.
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->header.request_id, 1);
    EXPECT_EQ(m->header.response_to, 42);
    EXPECT_EQ(m->header.op, OpCode::kReply);
    auto& r = std::get<Reply>(m->body);
    EXPECT_EQ(r.flags, kReplyCursorNotFound);
    EXPECT_EQ(r.cursor_id, 99);
    EXPECT_EQ(r.starting_from, 4);
    ASSERT_EQ(r.documents.size(), 2u);
    EXPECT_EQ(r.documents[1], b);
    // The documents are views into the buffer, not copies.
    EXPECT_GE(r.documents[0].data(), bytes.data());
    EXPECT_LT(r.documents[0].data(), bytes.data() + bytes.size());
  }
  {
    std::string bytes = Encoded(Insert{0, "x.y", {a}});
    auto m = Parse(bytes);
    ASSERT_TRUE(m) << m.error().Text();
    auto& i = std::get<Insert>(m->body);
    EXPECT_EQ(i.ns, "x.y");
    ASSERT_EQ(i.documents.size(), 1u);
    EXPECT_EQ(i.documents[0], a);
  }
  {
    std::string bytes = Encoded(Query{kQueryOplogReplay, "x.y", 2, 3, a, b});
    auto m = Parse(bytes);
    ASSERT_TRUE(m) << m.error().Text();
    auto& q = std::get<Query>(m->body);
    EXPECT_EQ(q.flags, kQueryOplogReplay);
    EXPECT_EQ(q.ns, "x.y");
    EXPECT_EQ(q.skip, 2);
    EXPECT_EQ(q.to_return, 3);
    EXPECT_EQ(q.query, a);
    EXPECT_EQ(q.selector, b);
  }
  {
    std::string bytes = Encoded(Query{0, "x.y", 0, 0, a, {}});
    auto m = Parse(bytes);
    ASSERT_TRUE(m);
    // The selector is optional on the wire: when the message ends after the query document, the
    // field stays an empty view.
    EXPECT_TRUE(std::get<Query>(m->body).selector.empty());
  }
  {
    // Minus two to the 50th has 32 zero low bits, so a cursor id cut to its lower half would read
    // back as 0.
    std::string bytes = Encoded(GetMore{"x.y", 5, int64_t{-1} << 50});
    auto m = Parse(bytes);
    ASSERT_TRUE(m);
    auto& g = std::get<GetMore>(m->body);
    EXPECT_EQ(g.ns, "x.y");
    EXPECT_EQ(g.to_return, 5);
    EXPECT_EQ(g.cursor_id, int64_t{-1} << 50);
  }
  {
    std::string bytes = Encoded(KillCursors{{3, 4, 5}});
    auto m = Parse(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<KillCursors>(m->body).cursor_ids, (std::vector<int64_t>{3, 4, 5}));
  }
  {
    // The second sequence has no documents. It is still a valid section, holding just its size and
    // identifier, and must come back as an empty entry instead of being dropped.
    std::string bytes = Encoded(Msg{kMsgExhaustAllowed, a, {{"documents", {a, b}}, {"updates", {}}}});
    auto m = Parse(bytes);
    ASSERT_TRUE(m) << m.error().Text();
    auto& msg = std::get<Msg>(m->body);
    // Exact equality also shows that the checksum bit stays clear when no checksum was asked for.
    EXPECT_EQ(msg.flags, kMsgExhaustAllowed);
    EXPECT_EQ(msg.body, a);
    ASSERT_EQ(msg.sequences.size(), 2u);
    EXPECT_EQ(msg.sequences[0].identifier, "documents");
    EXPECT_EQ(msg.sequences[0].documents, (std::vector<std::string_view>{a, b}));
    EXPECT_EQ(msg.sequences[1].identifier, "updates");
    EXPECT_TRUE(msg.sequences[1].documents.empty());
  }
}

TEST(Msg, ChecksumIsAppendedAndVerified) {
  std::string a = Doc("a", 1);
  std::string bytes = Encoded(Msg{0, a, {{"documents", {a, a}}}}, 7, 0, {.checksum = true});
  auto m = Parse(bytes);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(std::get<Msg>(m->body).flags & kMsgChecksumPresent);
  EXPECT_EQ(std::get<Msg>(m->body).sequences[0].documents.size(), 2u);
  // The trailing four bytes are the CRC-32C of everything before them.
  std::string_view sv(bytes);
  uint32_t stored = 0;
  // Going through uint8_t stops a byte of 0x80 or above from being sign-extended and filling the
  // higher bits of the sum.
  for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(static_cast<uint8_t>(sv[sv.size() - 4 + i])) << (8 * i);
  EXPECT_EQ(stored, Crc32c(sv.substr(0, sv.size() - 4)));

  // One bit is flipped in the header's response_to (8), in the first document's length prefix (22)
  // and in the stored checksum itself (last byte). At 22 the length 12 becomes 8204, which would
  // overrun the message; expecting the checksum error there means the sum is verified before the
  // sections are read.
  for (size_t at : {size_t{8}, size_t{22}, bytes.size() - 1}) {
    std::string bad = bytes;
    bad[at] ^= 0x20;
    auto r = Parse(bad);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().Text(), "invalid message: checksum mismatch") << at;
  }
}

TEST(Parse, RejectsMalformedMessages) {
  std::string a = Doc("a", 1);
  std::string msg_head = Bytes().I32(0).s;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // part of the error text
  };
  // Still declares 12 bytes but holds 11, so the document runs past the end of a message whose own
  // length is right.
  std::string truncated_doc = a.substr(0, a.size() - 1);
  // The length stays correct and just the closing zero is replaced, which singles out the
  // terminator check.
  std::string bad_tail = a;
  bad_tail.back() = 'x';
  // Each entry aims at one check and names part of its error, so a message refused for another
  // reason does not pass. For example, the sequence that splits a document declares 4+2+11 = 17
  // bytes where 18 are present, ending one byte inside the document, and the checksum case leaves
  // two bytes where four are needed.
  Case cases[] = {
      {"shorter than a header", "abc", "shorter than its header"},
      {"length below header", Bytes().I32(8).I32(0).I32(0).I32(1).s, "length 8 outside"},
      {"length disagrees with size", Bytes().I32(40).I32(0).I32(0).I32(1).s, "but 16 bytes given"},
      {"unknown opcode", Message(1, 0, static_cast<OpCode>(2006), a), "unknown opCode 2006"},
      {"reply count past the end", Message(1, 0, OpCode::kReply, Bytes().I32(0).I64(0).I32(0).I32(2).Str(a).s),
       "reply document"},
      {"reply negative count", Message(1, 0, OpCode::kReply, Bytes().I32(0).I64(0).I32(0).I32(-1).s),
       "negative numberReturned"},
      {"reply trailing bytes", Message(1, 0, OpCode::kReply, Bytes().I32(0).I64(0).I32(0).I32(1).Str(a).Byte(0).s),
       "bytes after the reply documents"},
      {"reply header cut", Message(1, 0, OpCode::kReply, Bytes().I32(0).I32(0).s), "runs past the end"},
      {"document length too small", Message(1, 0, OpCode::kInsert, Bytes().I32(0).CStr("d.c").I32(4).s), "too small"},
      {"document overruns", Message(1, 0, OpCode::kInsert, Bytes().I32(0).CStr("d.c").Str(truncated_doc).s),
       "runs past the end"},
      {"document without final zero", Message(1, 0, OpCode::kInsert, Bytes().I32(0).CStr("d.c").Str(bad_tail).s),
       "zero byte"},
      {"namespace without zero", Message(1, 0, OpCode::kQuery, Bytes().I32(0).Str("d.c").s),
       "fullCollectionName has no terminating zero"},
      {"query without document", Message(1, 0, OpCode::kQuery, Bytes().I32(0).CStr("d.c").I32(0).I32(0).s), "query"},
      {"get more cut", Message(1, 0, OpCode::kGetMore, Bytes().I32(0).CStr("d.c").I32(0).I32(1).s),
       "cursorID runs past the end"},
      {"kill cursors count mismatch", Message(1, 0, OpCode::kKillCursors, Bytes().I32(0).I32(3).I64(1).s),
       "cursor count 3"},
      {"kill cursors negative count", Message(1, 0, OpCode::kKillCursors, Bytes().I32(0).I32(-1).s), "cursor count -1"},
      {"msg unknown flag", Message(1, 0, OpCode::kMsg, Bytes().I32(1 << 3).Byte(0).Str(a).s), "unknown flag bits"},
      {"msg unknown section kind", Message(1, 0, OpCode::kMsg, Bytes().I32(0).Byte(0).Str(a).Byte(2).Str(a).s),
       "unknown section kind 2"},
      {"msg without body", Message(1, 0, OpCode::kMsg, Bytes().I32(0).s), "no body section"},
      {"msg only a sequence",
       Message(1, 0, OpCode::kMsg,
               Bytes().I32(0).Byte(1).I32(static_cast<int32_t>(4 + 2 + a.size())).CStr("d").Str(a).s),
       "no body section"},
      {"msg two bodies", Message(1, 0, OpCode::kMsg, Bytes().I32(0).Byte(0).Str(a).Byte(0).Str(a).s),
       "more than one body section"},
      {"msg sequence size past the end",
       Message(1, 0, OpCode::kMsg, Bytes().I32(0).Byte(0).Str(a).Byte(1).I32(1000).CStr("d").Str(a).s),
       "document sequence size 1000"},
      {"msg sequence size too small", Message(1, 0, OpCode::kMsg, Bytes().I32(0).Byte(0).Str(a).Byte(1).I32(3).s),
       "document sequence size 3"},
      {"msg sequence size splits a document",
       Message(
           1, 0, OpCode::kMsg,
           Bytes().I32(0).Byte(0).Str(a).Byte(1).I32(static_cast<int32_t>(4 + 2 + a.size() - 1)).CStr("d").Str(a).s),
       "document"},
      {"msg identifier without zero",
       Message(1, 0, OpCode::kMsg, Bytes().I32(0).Byte(0).Str(a).Byte(1).I32(6).Str("dd").s),
       "sequence identifier has no terminating zero"},
      {"msg checksum flag without checksum", Message(1, 0, OpCode::kMsg, Bytes().I32(1).Str("ab").s),
       "checksum runs past the end"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.name << ": " << r.error().Text();
  }
}

TEST(Parse, BoundsTheMessageSize) {
  std::string bytes = Encoded(Msg{0, Doc("a", 1), {}});
  // The limit is inclusive. This message takes 16+4+1+12 = 33 bytes: a maximum of 33 accepts it
  // and 32 refuses it.
  EXPECT_TRUE(Parse(bytes, static_cast<int32_t>(bytes.size())));
  auto r = Parse(bytes, static_cast<int32_t>(bytes.size()) - 1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("outside"), std::string::npos);
}

TEST(Encode, RefusesOversizedMessagesAndBadDocuments) {
  std::string a = Doc("a", 1);
  std::string one = Encoded(Insert{0, "d.c", {a}});
  // One document makes 16+4+4+12 = 36 bytes, exactly the limit given. The second insert adds 12
  // more, and its 48 bytes must be refused under the same limit.
  auto fits = Encode(1, 0, Insert{0, "d.c", {a}}, {.max_size = static_cast<int32_t>(one.size())});
  EXPECT_TRUE(fits);
  auto over = Encode(1, 0, Insert{0, "d.c", {a, a}}, {.max_size = static_cast<int32_t>(one.size())});
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Text().find("exceeds the maximum"), std::string::npos);

  // The span is 14 bytes for a document of 12. Sent as it is, the two extra bytes would be read as
  // the start of another document.
  std::string longer = a + "zz";  // length prefix smaller than the span
  std::string truncated = a.substr(0, 6);
  struct Case {
    const char* name;
    Body body;
  };
  // A namespace is written as a zero-terminated string, so one with a zero inside would end early
  // and shift the fields after it. Its view is built with an explicit length because the plain
  // constructor would stop at that zero.
  Case cases[] = {
      {"truncated document", Insert{0, "d.c", {truncated}}},
      {"span longer than document", Msg{0, longer, {}}},
      {"zero byte in namespace", Query{0, std::string_view("d\0c", 3), 0, 0, a, {}}},
      {"bad sequence document", Msg{0, a, {{"documents", {"\x01\x00\x00\x00"}}}}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Encode(1, 0, c.body)) << c.name;
}

TEST(Encode, BorrowsDocumentsInsteadOfCopying) {
  std::string a = Doc("a", 1), b = Doc("b", 2);
  auto f = Encode(1, 0, Msg{0, a, {{"documents", {a, b}}}});
  ASSERT_TRUE(f);
  int borrowed = 0;
  for (auto p : f->Pieces()) {
    // Comparing addresses, not contents, proves that the pieces are the caller's own memory. The
    // count of 3 is a as the body, then a and b in the sequence.
    if (p.data() == a.data() || p.data() == b.data()) ++borrowed;
  }
  EXPECT_EQ(borrowed, 3);
  EXPECT_EQ(f->size(), f->Flatten().size());

  // Documents adjacent in one buffer travel as one piece.
  std::string both = a + b;
  std::string_view va(both.data(), a.size()), vb(both.data() + a.size(), b.size());
  // Request id 7 matches the default of Encoded, so the comparison at the end differs in nothing
  // but where the documents lie in memory.
  auto g = Encode(7, 0, Insert{0, "d.c", {va, vb}});
  ASSERT_TRUE(g);
  bool whole = false;
  for (auto p : g->Pieces()) whole |= p.data() == both.data() && p.size() == both.size();
  EXPECT_TRUE(whole);
  EXPECT_EQ(g->Flatten(), Encoded(Insert{0, "d.c", {a, b}}));
}

TEST(ReadMessage, ReadsOneWholeMessageAndTellsEndsApart) {
  std::string one = Encoded(Msg{0, Doc("a", 1), {}});
  std::string two = Encoded(Reply{0, 0, 0, {Doc("b", 2)}});
  {
    // Two messages back to back show that a read stops exactly at the declared length: one byte
    // too many would spoil the second. The third read starts on a message boundary and so gives
    // the plain end of stream.
    base::StringReader r(one + two);
    auto m1 = ReadMessage(r);
    ASSERT_TRUE(m1);
    EXPECT_EQ(*m1, one);
    auto m2 = ReadMessage(r);
    ASSERT_TRUE(m2);
    EXPECT_EQ(*m2, two);
    auto end = ReadMessage(r);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().SameAs(base::ErrEOF()));
  }
  {
    // One buffer read into again, growing and shrinking.
    std::string big = Encoded(Reply{0, 0, 0, {Doc("b", 2), Doc("c", 3), Doc("d", 4)}});
    base::StringReader r(one + big + one);
    std::string buf;
    // The sizes go 33, 72, 33. After the long message the buffer must shrink to the new length, or
    // old bytes would trail the last one. An error converts to true, so ASSERT_FALSE here means
    // success.
    for (const std::string* want : {&one, &big, &one}) {
      ASSERT_FALSE(ReadMessageInto(r, buf));
      EXPECT_EQ(buf, *want);
    }
    EXPECT_TRUE(ReadMessageInto(r, buf).SameAs(base::ErrEOF()));
  }
  // The cuts fall inside the header, right after it, and one byte before the end. A stream ending
  // at 16 has a complete header but no body, and must still count as cut, not as a clean end.
  for (size_t cut : {size_t{3}, size_t{16}, one.size() - 1}) {
    base::StringReader r(one.substr(0, cut));
    auto m = ReadMessage(r);
    ASSERT_FALSE(m) << cut;
    EXPECT_TRUE(m.error().SameAs(base::ErrUnexpectedEOF())) << cut << ": " << m.error().Text();
  }
  {
    // An oversized declared length is refused after the header alone.
    std::string huge = Bytes().I32(kDefaultMaxMessageSize + 1).I32(0).I32(0).I32(2013).s;
    base::StringReader r(huge);
    auto m = ReadMessage(r);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().Text().find("48000001"), std::string::npos) << m.error().Text();
    // A negative length must be refused while still signed; converted to a size it would become
    // enormous.
    std::string negative = Bytes().I32(-1).I32(0).I32(0).I32(2013).s;
    base::StringReader r2(negative);
    EXPECT_FALSE(ReadMessage(r2));
  }
}

}  // namespace
}  // namespace wire
