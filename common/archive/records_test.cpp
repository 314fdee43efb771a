/*
 * Pins the BSON form of the archive's records and the leniency of their decoders. Two tests
 * compare literal bytes, which fixes the format without relying on the codec. The others build
 * documents with bson::Marshal and check key order, element types, omitted fields, round trips and
 * refusals.
 */
#include "common/archive/records.h"

#include <gtest/gtest.h>

#include "platform/bson/codec.h"

namespace common::archive {
namespace {

// The loop variable must be unsigned: a negative char such as 0x81 would give a negative index
// after the shift. For 0x6F the digits are 6 and then 15, printed as 6F.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// The first four bytes are the document length, little-endian: 0x21 is 33 and 0x27 is 39. The 6
// extra bytes are the EOF element: type 08, the name with its zero, and the value 01.
TEST(RecordsTest, EmptyCollectionBlocksAreByteExact) {
  auto data = Encode(NamespaceHeader{"d", "x", false, 0});
  auto end = Encode(NamespaceHeader{"d", "x", true, 0});
  ASSERT_TRUE(data && end);
  EXPECT_EQ(Hex(*data),
            "21 00 00 00 02 64 62 00 02 00 00 00 64 00 02 63 6F 6C 6C 65 63 74 69 6F 6E 00 02 00 00 00 78 00 00");
  EXPECT_EQ(Hex(*end),
            "27 00 00 00 02 64 62 00 02 00 00 00 64 00 02 63 6F 6C 6C 65 63 74 69 6F 6E 00 02 00 00 00 78 00 08 "
            "45 4F 46 00 01 00");
}

// Empty strings are still written: db has a length of 1, which counts the closing zero byte. The
// whole document is 0x3D, or 61, bytes long.
TEST(RecordsTest, OplogEntryIsByteExact) {
  auto doc = Encode(CollectionMetadata{"", "oplog", "", 0});
  ASSERT_TRUE(doc);
  EXPECT_EQ(Hex(*doc),
            "3D 00 00 00 02 64 62 00 01 00 00 00 00 02 63 6F 6C 6C 65 63 74 69 6F 6E 00 06 00 00 00 6F 70 6C 6F 67 "
            "00 02 6D 65 74 61 64 61 74 61 00 01 00 00 00 00 10 73 69 7A 65 00 00 00 00 00 00");
}

TEST(RecordsTest, KeysTypesAndZeroFieldsLeftOut) {
  struct Case {
    std::string name;
    std::expected<std::string, base::Error> encoded;
    bson::D expected;
  };
  // The integer types in the expected documents are spelled out because they select the BSON type:
  // a plain -5 for CRC would be encoded as an int32 and the bytes would differ.
  const Case cases[] = {
      {"header without concurrency", Encode(Header{0, "0.1", "7.0", "t"}),
       bson::D{{"version", "0.1"}, {"server_version", "7.0"}, {"tool_version", "t"}}},
      {"header with concurrency", Encode(Header{8, "0.1", "7.0", "t"}),
       bson::D{{"concurrent_collections", int32_t{8}},
               {"version", "0.1"},
               {"server_version", "7.0"},
               {"tool_version", "t"}}},
      {"end header with checksum", Encode(NamespaceHeader{"d", "x", true, -5}),
       bson::D{{"db", "d"}, {"collection", "x"}, {"EOF", true}, {"CRC", int64_t{-5}}}},
      {"entry", Encode(CollectionMetadata{"d", "x", "{\"indexes\":[]}", 3}),
       bson::D{{"db", "d"}, {"collection", "x"}, {"metadata", "{\"indexes\":[]}"}, {"size", int32_t{3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.encoded);
    auto want = bson::Marshal(c.expected);
    ASSERT_TRUE(want);
    EXPECT_EQ(*c.encoded, *want);  // same keys, same order, same element types
  }
}

TEST(RecordsTest, DecodeIgnoresUnknownKeysAndLeavesMissingOnesZero) {
  // Known keys stand in another order than the encoder's, between unknown ones holding a document
  // and an array, so decoding must go by name and step over nested values. With no db given,
  // Database stays empty.
  auto doc = bson::Marshal(bson::D{{"extra", bson::D{{"nested", 1.5}}},
                                   {"collection", "c"},
                                   {"CRC", int64_t{-7}},
                                   {"list", bson::A{1, "two"}},
                                   {"EOF", true}});
  ASSERT_TRUE(doc);
  auto h = DecodeNamespaceHeader(*doc);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, (NamespaceHeader{"", "c", true, -7}));

  auto empty = bson::Marshal(bson::D{});
  auto header = DecodeHeader(*empty);
  ASSERT_TRUE(header);
  // An empty document is accepted, so a caller that needs a version has to check for it.
  EXPECT_EQ(*header, Header{});
}

TEST(RecordsTest, RoundTrips) {
  const Header h{12, "0.1", "server", "tool"};
  EXPECT_EQ(DecodeHeader(*Encode(h)).value(), h);
  const CollectionMetadata m{"db", "coll", "meta", 0};
  EXPECT_EQ(DecodeCollectionMetadata(*Encode(m)).value(), m);
  // Zero leaves out both optional fields, and the other values write both. The negative ones show
  // that sign and width survive.
  for (int64_t crc : {int64_t{0}, int64_t{1}, int64_t{-1}, INT64_MIN}) {
    const NamespaceHeader n{"db", "coll", crc != 0, crc};
    EXPECT_EQ(DecodeNamespaceHeader(*Encode(n)).value(), n);
  }
}

TEST(RecordsTest, DecodeRefusesDamagedDocumentsAndWrongKinds) {
  auto wrong_kind = bson::Marshal(bson::D{{"db", 5}});
  // 2^40 is a valid BSON int64 but does not fit the int32 size, so this reaches the range check
  // and not the kind check.
  auto too_big = bson::Marshal(bson::D{{"size", int64_t{1} << 40}});
  std::string cut = *bson::Marshal(bson::D{{"db", "d"}});
  // This is the low byte of the little-endian length, so the 15-byte document now claims to have
  // 100.
  cut[0] = 100;  // length field beyond the bytes
  EXPECT_FALSE(DecodeNamespaceHeader(*wrong_kind));
  EXPECT_FALSE(DecodeCollectionMetadata(*too_big));
  EXPECT_FALSE(DecodeNamespaceHeader(cut));
}

}  // namespace
}  // namespace common::archive
