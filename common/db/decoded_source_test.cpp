/*
 * Marshalled documents are fed through an in-memory reader into a DecodedBSONSource, and the tests
 * check the values and errors that come out. They cover ordered and map targets, the precedence of
 * decoding errors over stream errors, and an Oplog record written and read back. The last test
 * converts documents to Oplog directly, without a source.
 */
#include "common/db/decoded_source.h"

#include <gtest/gtest.h>

#include "common/db/oplog.h"
#include "platform/bson/codec.h"

namespace common::db {
namespace {

std::string Bytes(const bson::D& d) { return *bson::Marshal(d); }

std::unique_ptr<RawDocSource> Source(std::string data) {
  return OpenBSONSource(std::make_unique<base::StringReader>(std::move(data)));
}

TEST(DecodedBSONSource, DecodesIntoOrderedDocumentsAndMaps) {
  const bson::D a{{"b", 1}, {"a", "x"}}, b{{"n", int64_t{5}}, {"d", bson::D{{"z", 2.5}}}};
  DecodedBSONSource src(Source(Bytes(a) + Bytes(b)));
  bson::D got;
  ASSERT_TRUE(src.Next(got));
  EXPECT_EQ(got, a);
  bson::M map;
  ASSERT_TRUE(src.Next(map));
  EXPECT_EQ(map, (bson::M{{"n", int64_t{5}}, {"d", bson::M{{"z", 2.5}}}}));
  // A plain end of the stream also returns false; the empty error is what tells it from a failure.
  EXPECT_FALSE(src.Next(got));
  EXPECT_FALSE(src.Err());
}

// The broken document adds up to its length prefix: 4 length bytes, 1 type byte, 2 for the name, 4
// of body and 1 terminator make 12. The source can therefore step over it and reach the next
// document.
TEST(DecodedBSONSource, DecodingErrorComesFirstAndIsClearedBySuccess) {
  // A length that fits the stream but a body that is not BSON (unknown type 0x77).
  std::string broken = std::string(
      "\x0c\x00\x00\x00\x77"
      "a\x00"
      "abcd\x00",
      12);
  const bson::D ok{{"k", true}};
  // The lone byte at the end is too short for a length prefix, so the stream itself fails after
  // the good document.
  DecodedBSONSource src(Source(broken + Bytes(ok) + "\x01"));
  bson::D got;
  EXPECT_FALSE(src.Next(got));
  ASSERT_TRUE(src.Err());
  base::Error decode_err = src.Err();
  EXPECT_TRUE(src.Next(got)) << "the source itself goes on";
  EXPECT_EQ(got, ok);
  EXPECT_FALSE(src.Err());
  EXPECT_FALSE(src.Next(got));
  EXPECT_EQ(src.Err().Text(), "unexpected EOF") << "the source's own error once decoding is fine";
  EXPECT_NE(decode_err.Text(), "unexpected EOF");
}

TEST(Oplog, WritesEveryFieldInOrderAndReadsBack) {
  Oplog op;
  op.Timestamp = {1488722829, 7};
  op.HistoryID = -42;
  op.Version = 2;
  op.Operation = "i";
  op.Namespace = "db.c";
  op.Object = {{"_id", 1}};

  bson::D d = op.ToD();
  std::vector<std::string> keys;
  for (const auto& e : d) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "h", "v", "op", "ns", "o", "o2"}));
  // Query was not set, yet its field is still written, as an empty document.
  EXPECT_EQ(*bson::Lookup(d, "o2"), bson::Value(bson::D{}));

  DecodedBSONSource src(Source(*op.MarshalBSON()));
  Oplog back;
  ASSERT_TRUE(src.Next(back)) << src.Err().Text();
  EXPECT_EQ(back.Timestamp, op.Timestamp);
  EXPECT_EQ(back.HistoryID, -42);
  EXPECT_EQ(back.Version, 2);
  EXPECT_EQ(back.Operation, "i");
  EXPECT_EQ(back.Namespace, "db.c");
  EXPECT_EQ(back.Object, op.Object);
  EXPECT_TRUE(back.Query.empty());
}

TEST(Oplog, ReadsNumbersOfAnyWidthAndRefusesWrongKinds) {
  // An int and a double both convert, an unknown field is passed over, and absent fields such as
  // "ts" are no error.
  auto op = Oplog::FromD({{"h", 7}, {"v", 2.0}, {"op", "n"}, {"extra", "ignored"}});
  ASSERT_TRUE(op) << op.error().Text();
  EXPECT_EQ(op->HistoryID, 7);
  EXPECT_EQ(op->Version, 2);

  auto bad = Oplog::FromD({{"op", 1}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "oplog entry: field \"op\" holds a int, not a string");
  bad = Oplog::FromD({{"ts", int64_t{1}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "oplog entry: field \"ts\" holds a int64, not a timestamp");
}

}  // namespace
}  // namespace common::db
