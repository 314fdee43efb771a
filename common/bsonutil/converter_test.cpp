/*
 * Checks the conversion through its public functions, mostly with tables that pair an input with
 * the exact value or error text expected. Inputs are usually written as extended JSON and decoded
 * first, so the tests also depend on how the JSON reader represents numbers, maps and boxed types.
 * The ParseSpecialKeys tests cover accepted forms, refused forms and both modes; the later ones
 * cover boxed kinds, in-place conversion, element order, a complete metadata text and the JSON
 * written by MarshalD.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/bsonutil/bsonutil.h"
#include "common/json/decode.h"
#include "common/util/date.h"

namespace common::bsonutil {
namespace {

using bson::A;
using bson::D;
using bson::M;
using bson::Value;

// Reads documents as unordered maps, so tests that care about order or duplicates need
// decodeOrdered. A text that fails to decode is reported here, but the test continues with
// whatever v holds.
Value decode(std::string_view text) {
  Value v;
  base::Error err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << text << ": " << err.Text();
  return v;
}

// Decoding into a D preserves the element order and repeated names, which a map would lose.
D decodeOrdered(std::string_view text) {
  D d;
  base::Error err = json::Unmarshal(text, &d);
  EXPECT_FALSE(err) << text << ": " << err.Text();
  return d;
}

Value date(int64_t millis) { return Value(bson::DateTime{millis}); }
// Dereferences the result unchecked, so the argument must be 24 valid hexadecimal digits.
Value oid(std::string_view hex) { return Value(*bson::ObjectId::FromHex(hex)); }
// Takes the expected milliseconds from the date reader itself, so these cases check that a text
// reaches that reader, not how it computes. The text must be one it accepts.
int64_t isoMillis(std::string_view text) { return util::FormatDate(text)->UnixMillis(); }

// The value expected for NaN, the infinities and doubles outside the int64 range, and also the
// earliest date the signed-year form can express.
constexpr int64_t kMinDate = std::numeric_limits<int64_t>::min();

TEST(ParseSpecialKeys, Forms) {
  struct Case {
    std::string text;
    Value want;
  };
  // Some values worked out: "-0001-12-31T23:59:59.999Z" is one millisecond before year 0, which
  // starts at -62167219200000. "-0001-01-01" lies 365 days of 86400000 ms before that start,
  // giving -62198755200000. The decimal "1.50" keeps its trailing zero as coefficient 150 with
  // exponent -2, hence two units of 2^49 subtracted from the high word; "-7E+20" adds twenty units
  // and sets the sign bit. In the last reference case the extra "x" rules out the form, yet the
  // value under $id is still converted.
  const Case cases[] = {
      {R"({"$date": 1})", date(1)},
      {R"({"$date": -1})", date(-1)},
      {R"({"$date": 1.9})", date(1)},
      {R"({"$date": -1.9})", date(-1)},
      {R"({"$date": NaN})", date(kMinDate)},
      {R"({"$date": Infinity})", date(kMinDate)},
      {R"({"$date": -Infinity})", date(kMinDate)},
      {R"({"$date": 1e19})", date(kMinDate)},
      {R"({"$date": 3000000000})", date(3000000000)},
      {R"({"$date": {"$numberLong": "0x10"}})", date(16)},
      {R"({"$date": {"$numberLong": "-32535215999000", "x": 1}})", date(-32535215999000)},
      {R"({"$date": "2014-01-31T12:34:56Z"})", date(isoMillis("2014-01-31T12:34:56Z"))},
      {R"({"$date": ISODate("2014-01-31T12:34:56Z")})", date(isoMillis("2014-01-31T12:34:56Z"))},
      {R"({"$date": "3001-01-01T00:00:00.000Z"})", date(isoMillis("3001-01-01T00:00:00.000Z"))},
      {R"({"$numberLong": "010"})", Value(int64_t{8})},
      {R"({"$numberLong": "-0x10"})", Value(int64_t{-16})},
      {R"({"$numberLong": "9223372036854775807"})", Value(int64_t{INT64_MAX})},
      {R"({"$numberInt": "-2147483648"})", Value(int32_t{INT32_MIN})},
      {R"({"$oid": "5F1E2D3C4B5A69788796a5b4"})", oid("5f1e2d3c4b5a69788796a5b4")},
      {R"({"$code": "f"})", Value(bson::JavaScript{"f"})},
      {R"({"$code": "f", "$scope": {"b": {"$numberLong": "1"}, "a": 2}})",
       Value(bson::CodeWithScope{"f", std::make_shared<const D>(D{{"a", 2}, {"b", int64_t{1}}})})},
      {R"({"$timestamp": {"t": 1, "i": 2, "x": 3}})", Value(bson::Timestamp{1, 2})},
      {R"({"$timestamp": {"t": 4294967295, "i": NumberInt(2)}})", Value(bson::Timestamp{4294967295u, 2})},
      {R"({"$undefined": false})", Value(bson::Undefined{})},
      {R"({"$minKey": "anything"})", Value(bson::MinKey{})},
      {R"({"$maxKey": 1})", Value(bson::MaxKey{})},
      {R"({"$regex": "a", "$options": "gimsgi"})", Value(bson::Regex{"a", "gimsgi"})},
      {R"({"$regex": "a", "$options": "xlu"})", Value(bson::Regex{"a", "xlu"})},
      // Dates before year 0, in the writer's signed-year form.
      {R"({"$date": "-0001-12-31T23:59:59.999Z"})", date(-62167219200001)},
      {R"({"$date": "-10000-01-01T00:00:00.000Z"})", date(-377736739200000)},
      {R"({"$date": "-292275055-05-16T16:47:04.192Z"})", date(kMinDate)},
      {R"({"$date": "-0001-01-01T00:00:00.000Z"})", date(-62198755200000)},
      {R"({"$numberDecimal": "1.50"})", Value(bson::Decimal128{150, 0x3040000000000000ull - (uint64_t{2} << 49)})},
      {R"({"$numberDecimal": "-7E+20"})", Value(bson::Decimal128{7, 0xB040000000000000ull + (uint64_t{20} << 49)})},
      {R"({"$numberDecimal": "NaN"})", Value(bson::Decimal128{0, 0x7C00000000000000ull})},
      {R"({"$numberDecimal": "-Infinity"})", Value(bson::Decimal128{0, 0xF800000000000000ull})},
      {R"({"$symbol": "s"})", Value(bson::Symbol{"s"})},
      {R"({"$binary": "AQID", "$type": "80"})", Value(bson::Binary{0x80, "\x01\x02\x03"})},
      {R"({"$ref": "c", "$id": {"$oid": "5f1e2d3c4b5a69788796a5b4"}})",
       Value(D{{"$ref", "c"}, {"$id", oid("5f1e2d3c4b5a69788796a5b4")}})},
      {R"({"$ref": "c", "$id": 5, "$db": "d"})", Value(D{{"$ref", "c"}, {"$id", 5}, {"$db", "d"}})},
      // Not a form: a plain document, values converted.
      {R"({"$date": 1, "x": 2})", Value(M{{"$date", 1}, {"x", 2}})},
      {R"({"$ref": "c", "x": {"$numberLong": "1"}})", Value(M{{"$ref", "c"}, {"x", int64_t{1}}})},
      {R"({"$ref": "c", "$id": 1, "$x": 2})", Value(M{{"$id", 1}, {"$ref", "c"}, {"$x", 2}})},
      {R"({"$ref": "c", "$id": {"$oid": "5f1e2d3c4b5a69788796a5b4"}, "x": 1})",
       Value(M{{"$id", oid("5f1e2d3c4b5a69788796a5b4")}, {"$ref", "c"}, {"x", 1}})},
      {R"({"$other": 1})", Value(M{{"$other", 1}})},
      {R"({})", Value(M{})},
      {R"({"a": [{"$oid": "5f1e2d3c4b5a69788796a5b4"}, NumberLong(5), Date(7)]})",
       Value(M{{"a", A{oid("5f1e2d3c4b5a69788796a5b4"), int64_t{5}, date(7)}}})},
  };
  for (const auto& c : cases) {
    auto got = ParseSpecialKeys(decode(c.text));
    // Has to be an ASSERT: reading *got without a value would be undefined, so the test stops at
    // the first text that is refused.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text << " gave " << base::Sprintf("%v", *got);
  }
}

// Runs the same inputs twice: once expecting the exact error, and once in kKeepDocument mode
// expecting that none of them fails.
TEST(ParseSpecialKeys, Errors) {
  struct Case {
    std::string text;
    std::string err;
  };
  // Several rows pin the order of the checks: {"$code": 5, "$scope": {}} complains about $code,
  // and {"$ref": 5, "x": 1} about $ref before the missing $id matters. Others sit just past a
  // limit: 2147483648 is one above the int32 maximum, the 35-digit decimal has one digit more than
  // a 128-bit decimal holds, the ObjectId text has 23 digits, and the .191Z date is one
  // millisecond below the int64 range. Date errors are taken from FormatDate, because fromISODate
  // returns its error when the signed-year reading fails too.
  const Case cases[] = {
      {R"({"$date": true})", "invalid type for $date field"},
      {R"({"$date": null})", "invalid type for $date field"},
      {R"({"$date": Date(5)})", "invalid type for $date field"},
      {R"({"$date": {"x": 1}})", "expected $numberLong field in $date"},
      {R"({"$date": {"$numberLong": 5}})", "expected $numberLong field to have string value"},
      {R"({"$date": "yesterday"})", util::FormatDate("yesterday").error().Text()},
      {R"({"$numberLong": "12a"})", "parsing \"12a\": invalid syntax"},
      {R"({"$numberLong": "08"})", "parsing \"08\": invalid syntax"},
      {R"({"$numberLong": "9223372036854775808"})", "parsing \"9223372036854775808\": value out of range"},
      {R"({"$numberInt": "2147483648"})", "parsing \"2147483648\": value out of range"},
      {R"({"$numberInt": 5})", "expected $numberInt field to have string value"},
      {R"({"$code": 5})", "expected $code field to have string value"},
      {R"({"$code": 5, "$scope": {}})", "expected $code field to have string value"},
      {R"({"$code": "f", "x": 1})", "expected $scope field with $code field"},
      {R"({"$code": "f", "$scope": 1})", "expected $scope field to contain map"},
      {R"({"$code": "f", "$scope": {"a": {"$oid": "x"}}})", "expected $oid field to contain 24 hexadecimal character"},
      {R"({"$oid": "5f1e2d3c4b5a69788796a5b"})", "expected $oid field to contain 24 hexadecimal character"},
      {R"({"$oid": 5})", "expected $oid field to have string value"},
      {R"({"$timestamp": 5})", "expected $timestamp key to have internal document"},
      {R"({"$timestamp": {"i": 1}})", "expected $timestamp to have 't' field"},
      {R"({"$timestamp": {"t": "1", "i": 1}})", "expected $timestamp 't' field to be a numeric type"},
      {R"({"$timestamp": {"t": 1}})", "expected $timestamp to have 'i' field"},
      {R"({"$timestamp": {"t": 1, "i": null}})", "expected $timestamp 'i' field to be  a numeric type"},
      {R"({"$regex": 1, "$options": ""})", "expected $regex field to have string value"},
      {R"({"$regex": "a", "x": ""})", "expected $options field with $regex field"},
      {R"({"$regex": "a", "$options": 1})", "expected $options field to have string value"},
      {R"({"$regex": "a", "$options": "gq"})", "invalid regular expression option 'q'"},
      {R"({"$regex": "a", "$options": "i\u00e9"})", "invalid regular expression option '\xC3\xA9'"},
      {R"({"$binary": 1, "$type": "00"})", "expected $binary field to have string value"},
      {R"({"$binary": "AQI", "$type": "00"})", "illegal base64 data at input byte 3"},
      {R"({"$binary": "AAAA", "x": "00"})", "expected $type field with $binary field"},
      {R"({"$binary": "AAAA", "$type": 0})", "expected $type field to have string value"},
      {R"({"$binary": "AAAA", "$type": "0"})", "odd length hex string"},
      {R"({"$binary": "AAAA", "$type": "0000"})", "expected single byte (as hexadecimal string) for $type field"},
      {R"({"$binary": "AAAA", "$type": ""})", "expected single byte (as hexadecimal string) for $type field"},
      {R"({"$ref": 5, "x": 1})", "expected string for $ref field"},
      {R"({"$ref": 5, "$id": 1, "$db": "d"})", "expected string for $ref field"},
      {R"({"$ref": "c", "$id": {"$oid": 1}})", "error parsing $id field: expected $oid field to have string value"},
      {R"({"$ref": "c", "$id": 1, "$db": 2})", "expected string for $db field"},
      {R"({"$numberDecimal": 1.5})", "expected $numberDecimal field to have string value"},
      {R"({"$numberDecimal": "1.5.0"})", "cannot parse \"1.5.0\" as a 128-bit decimal"},
      {R"({"$numberDecimal": "12345678901234567890123456789012345"})",
       "cannot parse \"12345678901234567890123456789012345\" as a 128-bit decimal"},
      {R"({"$numberDecimal": "1E+6112"})", "cannot parse \"1E+6112\" as a 128-bit decimal"},
      {R"({"$numberDecimal": "1E-6177"})", "cannot parse \"1E-6177\" as a 128-bit decimal"},
      {R"({"$symbol": null})", "expected $symbol field to have string value"},
      {R"({"$date": "-0001-02-30T00:00:00.000Z"})", util::FormatDate("-0001-02-30T00:00:00.000Z").error().Text()},
      {R"({"$date": "-292275055-05-16T16:47:04.191Z"})",
       util::FormatDate("-292275055-05-16T16:47:04.191Z").error().Text()},
  };
  for (const auto& c : cases) {
    auto got = ParseSpecialKeys(decode(c.text));
    ASSERT_FALSE(got.has_value()) << c.text;
    // Texts are compared whole, so changing the wording or spacing of a message in the converter
    // requires the same change in the table.
    EXPECT_EQ(got.error().Text(), c.err) << c.text;
  }
  // Kept as documents with the same keys instead when a metadata file is read
  // (a code's scope or a reference's id that alone held the refused form
  // keeps the outer form: KeptDocumentsConvertTheirValues).
  for (const auto& c : cases) {
    auto kept = ParseSpecialKeys(decode(c.text), InvalidForms::kKeepDocument);
    ASSERT_TRUE(kept.has_value()) << c.text << ": " << kept.error().Text();
    // These two results come from an outer form that succeeded around a kept inner document. The
    // inputs are decoded as maps, so an ordered document here can only be a reference built by
    // dbRef.
    if (kept->Is<bson::CodeWithScope>() || kept->Is<D>()) continue;
    ASSERT_TRUE(kept->Is<M>()) << c.text << " gave " << base::Sprintf("%v", *kept);
    std::string keys, wantKeys;
    // Only the names are compared, because the values may have changed: {"$date": Date(5)} keeps
    // its key while the boxed date becomes a date-time.
    for (const auto& [k, v] : *kept->Get<M>()) keys += k + ",";
    // Kept in a named variable so that the map outlives the loop over its keys. Both sides are
    // maps, so equal key sets are listed in the same order.
    const Value input = decode(c.text);
    for (const auto& [k, v] : *input.Get<M>()) wantKeys += k + ",";
    EXPECT_EQ(keys, wantKeys) << c.text;
  }
  // Values that are no documents are refused with their printed form and type name, and a null
  // value is refused like the number.
  auto bad = ParseSpecialKeys(Value(5));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "5 (type int) is not valid input to ParseSpecialKeys");
  EXPECT_FALSE(ParseSpecialKeys(Value()).has_value());
}

// A kept document's values are converted like those of any plain document,
// and such documents nested in a form are kept too.
TEST(ParseSpecialKeys, KeptDocumentsConvertTheirValues) {
  struct Case {
    std::string text;
    Value want;
  };
  // In the first row the $date form refuses a boxed Date, and the plain conversion that follows
  // turns that Date into a date-time. In the second, $oid refuses a document, which then becomes
  // the int64 2 by its own form. The last two show the mode reaching a reference's $id and a
  // code's scope: the inner document stays as it is and the outer form is still built.
  const Case cases[] = {
      {R"({"$date": Date(5)})", Value(M{{"$date", date(5)}})},
      {R"({"$oid": {"$numberLong": "2"}})", Value(M{{"$oid", int64_t{2}}})},
      {R"({"$ref": "c", "$id": {"$oid": 1}})", Value(D{{"$ref", "c"}, {"$id", M{{"$oid", 1}}}})},
      {R"({"$code": "f", "$scope": {"a": {"$oid": "x"}}})",
       Value(bson::CodeWithScope{"f", std::make_shared<const D>(D{{"a", M{{"$oid", "x"}}}})})},
  };
  for (const auto& c : cases) {
    auto got = ParseSpecialKeys(decode(c.text), InvalidForms::kKeepDocument);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text << " gave " << base::Sprintf("%v", *got);
  }
  // What no document can stand for is still refused.
  auto bad = ParseSpecialKeys(decode(R"({"a": ObjectId("xyz")})"), InvalidForms::kKeepDocument);
  // Keeping applies to documents in a $-key form. ObjectId("xyz") is a boxed value, so its error
  // comes back in either mode.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "expected ObjectId to contain 24 hexadecimal characters");
}

// Covers what a map input cannot show: repeated names in the key lookup, and the order of a plain
// document's elements.
TEST(ParseSpecialKeys, OrderedDocuments) {
  // Duplicates count once, the later one winning.
  auto got = ParseSpecialKeys(Value(decodeOrdered(R"({"$date": "bad", "$date": 5})")));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The two $date elements make one lookup entry, so the one-key form applies. Its value is the
  // later 5; "bad" is never read and causes no error.
  EXPECT_EQ(*got, date(5));
  // A plain ordered document keeps its order and duplicates.
  got = ParseSpecialKeys(Value(decodeOrdered(R"({"b": {"$numberLong": "1"}, "a": 2, "b": {"c": Date(3)}})")));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The lookup sees only "b" and "a", but the conversion walks all three elements. The first "b"
  // becomes an int64 although the later one hides it, and the nested document is converted too.
  EXPECT_EQ(*got, Value(D{{"b", int64_t{1}}, {"a", 2}, {"b", D{{"c", date(3)}}}}));
}

// Calls ConvertJSONValueToBSON directly, with boxed values built by hand instead of decoded from
// text.
TEST(ConvertJSONValueToBSON, Kinds) {
  struct Case {
    Value in;
    Value want;
  };
  // The RegExp row passes the options "zz" through, although the $regex form would refuse them.
  // The DBRef row has its id converted from the $oid form. The last two rows show where keys start
  // to count: {"$numberLong": "5"} stays a map when passed itself, but becomes the int64 5 when it
  // is a value inside another map.
  const Case cases[] = {
      {Value(), Value()},
      {Value("s"), Value("s")},
      {Value(int32_t{5}), Value(int32_t{5})},
      {Value(int64_t{5}), Value(int64_t{5})},
      {Value(5.0), Value(5.0)},
      {Value(true), Value(true)},
      {json::Box(json::Date{-1}), date(-1)},
      {json::Box(json::Date{32535215999000}), date(32535215999000)},
      {json::Box(json::ISODate{"2014-01-31T12:34:56.789+0100"}), date(isoMillis("2014-01-31T12:34:56.789+0100"))},
      {json::Box(json::NumberInt{-7}), Value(int32_t{-7})},
      {json::Box(json::NumberLong{7}), Value(int64_t{7})},
      {json::Box(json::NumberFloat{7}), Value(7.0)},
      {json::Box(json::ObjectId{"5f1e2d3c4b5a69788796a5b4"}), oid("5f1e2d3c4b5a69788796a5b4")},
      {json::Box(json::BinData{2, "AQID"}), Value(bson::Binary{2, "\x01\x02\x03"})},
      {json::Box(json::Timestamp{1, 2}), Value(bson::Timestamp{1, 2})},
      {json::Box(json::RegExp{"a", "zz"}), Value(bson::Regex{"a", "zz"})},
      {json::Box(json::DBRef{"c", M{{"$oid", "5f1e2d3c4b5a69788796a5b4"}}, "d"}),
       Value(D{{"$ref", "c"}, {"$id", oid("5f1e2d3c4b5a69788796a5b4")}, {"$db", "d"}})},
      {json::Box(json::DBPointer{"n", *bson::ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4")}),
       Value(bson::DBPointer{"n", *bson::ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4")})},
      {json::Box(json::JavaScript{"f", Value()}), Value(bson::JavaScript{"f"})},
      {json::Box(json::JavaScript{"f", D{{"x", json::Box(json::NumberLong{1})}}}),
       Value(bson::CodeWithScope{"f", std::make_shared<const D>(D{{"x", json::Box(json::NumberLong{1})}})})},
      {json::Box(json::MinKey{}), Value(bson::MinKey{})},
      {json::Box(json::MaxKey{}), Value(bson::MaxKey{})},
      {json::Box(json::Undefined{}), Value(bson::Undefined{})},
      // A map's own keys are not looked at; its values go through ParseJSONValue.
      {Value(M{{"$numberLong", "5"}}), Value(M{{"$numberLong", "5"}})},
      {Value(M{{"x", M{{"$numberLong", "5"}}}}), Value(M{{"x", int64_t{5}}})},
  };
  for (const auto& c : cases) {
    auto got = ConvertJSONValueToBSON(c.in);
    ASSERT_TRUE(got.has_value()) << base::Sprintf("%v", c.in) << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << base::Sprintf("%v", c.in);
  }
  // json::Number and bson::MinKey stand for the two ways to be unsupported: an extended JSON type
  // without a matching branch, and a value that is already a database kind. The ISODate row shows
  // that a date without a time is not an accepted layout.
  const std::pair<Value, std::string> errors[] = {
      {json::Box(json::Number{"5"}), "conversion of JSON value '5' of type 'json.Number' not supported"},
      {Value(bson::MinKey{}), "conversion of JSON value '{}' of type 'bson.MinKey' not supported"},
      {json::Box(json::ObjectId{"xyz"}), "expected ObjectId to contain 24 hexadecimal characters"},
      {json::Box(json::BinData{0, "AQI"}), "illegal base64 data at input byte 3"},
      {json::Box(json::ISODate{"2014-01-31"}), util::FormatDate("2014-01-31").error().Text()},
  };
  for (const auto& [in, want] : errors) {
    auto got = ConvertJSONValueToBSON(in);
    ASSERT_FALSE(got.has_value()) << want;
    if (want.starts_with("conversion of JSON value")) {
      // The %v form of the value is the BSON layer's; only the frame is ours.
      EXPECT_TRUE(got.error().Text().starts_with("conversion of JSON value '")) << got.error().Text();
      // Compares from "' of type" to the end, so the type name is still checked exactly while the
      // printed value between the quotes is not.
      EXPECT_TRUE(got.error().Text().ends_with(want.substr(want.find("' of type")))) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), want);
    }
  }
}

// The function changes the caller's map directly, so after a failure the map holds a mix of
// converted and untouched values.
TEST(ConvertJSONDocumentToBSON, RewritesInPlaceUpToTheFirstError) {
  // The values are visited in key order: "a" is converted, "b" fails because "x" is no number, and
  // "c" is not reached.
  M doc = *decode(R"({"a": NumberLong(1), "b": {"$numberLong": "x"}, "c": Date(3)})").Get<M>();
  base::Error err = ConvertJSONDocumentToBSON(doc);
  EXPECT_EQ(err.Text(), "parsing \"x\": invalid syntax");
  EXPECT_EQ(doc["a"], Value(int64_t{1}));         // before the error: converted
  EXPECT_EQ(doc["c"], json::Box(json::Date{3}));  // after it: as decoded
  M ok = *decode(R"({"name": "x_1", "v": 2, "expireAfterSeconds": NumberLong(5)})").Get<M>();
  ASSERT_FALSE(ConvertJSONDocumentToBSON(ok));
  // Texts and plain numbers come through unchanged; only the boxed NumberLong is replaced, by an
  // int64.
  EXPECT_EQ(ok, (M{{"expireAfterSeconds", int64_t{5}}, {"name", "x_1"}, {"v", 2}}));
}

TEST(GetExtendedBsonD, KeepsNamesOrderAndDuplicates) {
  auto got = GetExtendedBsonD(decodeOrdered(R"({"z": {"$minKey": 1}, "a": [1, {"$numberInt": "2"}], "z": 1})"));
  ASSERT_TRUE(got.has_value());
  // Both "z" elements survive in their own places with their own values, and the $numberInt inside
  // the list becomes a plain int32.
  EXPECT_EQ(*got, (D{{"z", bson::MinKey{}}, {"a", A{1, 2}}, {"z", 1}}));
  // A single unsupported value anywhere in the list of elements costs the whole result, even
  // though "a" before it was fine.
  auto bad = GetExtendedBsonD(D{{"a", 1}, {"b", json::Box(json::Number{"1"})}});
  ASSERT_FALSE(bad.has_value());
}

// A metadata file as the dump writes it, holding every kind, read the way
// the restore reads it: ordered options through GetExtendedBsonD.
TEST(Metadata, EveryKindDecodes) {
  // Contains both spellings of a date, as text and as $numberLong, on either side of the last
  // moment of the year 3000, together with a date before 1970, non-finite numbers, escaped
  // characters and nested containers.
  const std::string text = R"({"options":{)"
                           R"("i32":5,"i64":{"$numberLong":"5"},"dbl":5.0,"frac":0.5,)"
                           R"("nan":NaN,"inf":+Infinity,"ninf":-Infinity,)"
                           R"("before":{"$date":"3000-12-31T23:59:58.999Z"},)"
                           R"("after":{"$date":{"$numberLong":"32535215999000"}},)"
                           R"("early":{"$date":"1969-12-31T23:59:59.999Z"},)"
                           R"("oid":{"$oid":"5f1e2d3c4b5a69788796a5b4"},)"
                           R"("bin":{"$binary":"AQID","$type":"80"},)"
                           R"("ts":{"$timestamp":{"t":1,"i":2}},)"
                           R"("re":{"$regex":"a\/b","$options":"i"},)"
                           R"("code":{"$code":"f"},"scoped":{"$code":"g","$scope":{"x":1}},)"
                           R"("ref":{"$ref":"c","$id":{"$oid":"5f1e2d3c4b5a69788796a5b4"},"$db":"d"},)"
                           R"("min":{"$minKey":1},"max":{"$maxKey":1},"undef":{"$undefined":true},)"
                           R"("s":"\u003c\u2028","b":true,"n":null,"arr":[1,{"$numberLong":"2"}],)"
                           R"("doc":{"y":1,"x":{"$numberLong":"3"}}},"indexes":[]})";
  struct Meta {
    // Options is an ordered document so that the order in the text survives decoding, and optional
    // so that a missing "options" can be told apart from an empty one.
    std::optional<D> Options;
    std::vector<M> Indexes;
    static constexpr auto JSONFields() {
      return std::tuple{json::field("options", &Meta::Options), json::field("indexes", &Meta::Indexes)};
    }
  } meta;
  // An Error counts as true when something went wrong, so success is asserted with ASSERT_FALSE.
  ASSERT_FALSE(json::Unmarshal(text, &meta));
  ASSERT_TRUE(meta.Options.has_value());
  auto got = GetExtendedBsonD(std::move(*meta.Options));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const D& o = *got;
  // Returns a reference into o and dereferences the lookup unchecked, so it may be used only for
  // names present in the text above.
  auto at = [&](std::string_view k) -> const Value& { return *bson::Lookup(o, k); };
  EXPECT_EQ(at("i32"), Value(int32_t{5}));
  EXPECT_EQ(at("i64"), Value(int64_t{5}));
  EXPECT_EQ(at("dbl"), Value(5.0));
  EXPECT_EQ(at("frac"), Value(0.5));
  // NaN is unequal to itself, so it can't be compared like the other values and needs isnan.
  EXPECT_TRUE(std::isnan(*at("nan").Get<double>()));
  EXPECT_EQ(at("inf"), Value(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(at("ninf"), Value(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ(at("before"), date(32535215998999));
  // The two dates are adjacent milliseconds, 32535215998999 and 32535215999000, and must come out
  // alike in kind although one was a text and the other a $numberLong.
  EXPECT_EQ(at("after"), date(32535215999000));
  EXPECT_EQ(at("early"), date(-1));
  EXPECT_EQ(at("oid"), oid("5f1e2d3c4b5a69788796a5b4"));
  EXPECT_EQ(at("bin"), Value(bson::Binary{0x80, "\x01\x02\x03"}));
  EXPECT_EQ(at("ts"), Value(bson::Timestamp{1, 2}));
  EXPECT_EQ(at("re"), Value(bson::Regex{"a/b", "i"}));
  EXPECT_EQ(at("code"), Value(bson::JavaScript{"f"}));
  EXPECT_EQ(at("scoped"), Value(bson::CodeWithScope{"g", std::make_shared<const D>(D{{"x", 1}})}));
  EXPECT_EQ(at("ref"), Value(D{{"$ref", "c"}, {"$id", oid("5f1e2d3c4b5a69788796a5b4")}, {"$db", "d"}}));
  EXPECT_EQ(at("min"), Value(bson::MinKey{}));
  EXPECT_EQ(at("max"), Value(bson::MaxKey{}));
  EXPECT_EQ(at("undef"), Value(bson::Undefined{}));
  EXPECT_EQ(at("s"), Value("<\xE2\x80\xA8"));
  EXPECT_EQ(at("b"), Value(true));
  EXPECT_EQ(at("n"), Value());
  EXPECT_EQ(at("arr"), Value(A{1, int64_t{2}}));
  // Expected as an ordered document with "y" before "x", so order is kept in nested documents as
  // well as at the top.
  EXPECT_EQ(at("doc"), Value(D{{"y", 1}, {"x", int64_t{3}}}));
  std::vector<std::string> names;
  for (const auto& e : o) names.push_back(e.key);
  // Checking the first and last names shows that the options did not pass through a sorted map, in
  // which "after" would come first.
  EXPECT_EQ(names.front(), "i32");
  EXPECT_EQ(names.back(), "doc");
}

TEST(MarshalD, WritesElementsInOrder) {
  // "b" stays ahead of "a", the order in which the elements were given.
  EXPECT_EQ(*json::Marshal(json::Box(MarshalD{D{{"b", 1}, {"a", 2}}})), R"({"b":1,"a":2})");
  EXPECT_EQ(*json::Marshal(json::Box(MarshalD{})), "{}");
  Value nested =
      json::Box(MarshalD{D{{"k", A{json::Box(MarshalD{D{{"z", json::Box(json::NumberLong{1})}, {"a", "<"}}})}}}});
  EXPECT_EQ(*json::Marshal(nested), R"({"k":[{"z":{"$numberLong":"1"},"a":"\u003c"}]})");
  // A Decimal128 has no JSON form in this writer, which makes it a convenient value to force a
  // failure.
  auto bad = MarshalD{D{{"x", Value(bson::Decimal128{})}}}.MarshalJSON();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("cannot marshal value ")) << bad.error().Text();
  // The message must contain both parts: the frame added by MarshalJSON and, inside it, the
  // writer's own reason.
  EXPECT_NE(bad.error().Text().find("json: unsupported type"), std::string::npos) << bad.error().Text();
  EXPECT_EQ(ErrNoSuchField().Text(), "no such field");
}

}  // namespace
}  // namespace common::bsonutil
