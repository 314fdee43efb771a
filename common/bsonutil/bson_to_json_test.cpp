/*
 * Checks the conversion from three sides: the text the JSON writer makes of a converted value, the
 * boxed types and nesting of the result, and a round trip through the JSON reader back to database
 * values. The helper written joins conversion and writing for the text comparisons. Other tests
 * pin down what a failure leaves behind, and the last one covers key lookup in ordered documents.
 * The tests share no state and can run in any order.
 */
#include "common/bsonutil/bson_to_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "common/bsonutil/bsonutil.h"
#include "common/bsonutil/find_value.h"
#include "common/json/decode.h"
#include "common/json/encode.h"
#include "common/json/types.h"
#include "platform/bson/codec.h"

namespace common::bsonutil {
namespace {

using bson::A;
using bson::D;
using bson::M;
using bson::Value;

// The parse result is dereferenced without a check, so pass only literals of 24 hex digits.
bson::ObjectId oid(std::string_view hex) { return *bson::ObjectId::FromHex(hex); }

// The metadata text the writer makes of a converted value.
std::string written(const Value& v) {
  // Failures are recorded without ending the test, and the empty string returned then also fails
  // the caller's comparison, so the remaining cases of a table still run.
  auto converted = ConvertBSONValueToJSON(v);
  EXPECT_TRUE(converted) << converted.error().Text();
  if (!converted) return "";
  auto text = json::Marshal(*converted);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : "";
}

TEST(ConvertBSONValueToJSON, EachKindIsWrittenInItsDollarForm) {
  struct Case {
    const char* what;
    Value in;
    std::string want;
  };
  // Numbers show how kinds stay apart in text: 5 is an int32, 5.0 a double, and an int64 needs
  // $numberLong. The date 32535215999000 is the last second of the year 3000 and is already
  // written as a number instead of ISO text. The timestamp 4294967295 is the largest unsigned
  // 32-bit value and must not turn negative. Three bytes such as "hi!" fill four Base64 characters
  // exactly, while the single byte "h" needs two padding signs.
  const Case cases[] = {
      {"null", Value(), "null"},
      {"text", Value("a<b"), R"("a\u003cb")"},
      {"boolean", Value(true), "true"},
      {"int32", Value(5), "5"},
      {"int64", Value(int64_t{5}), R"({"$numberLong":"5"})"},
      {"integral double", Value(5.0), "5.0"},
      {"large double", Value(1e6), "1e+06"},
      {"fractional double", Value(0.5), "0.5"},
      {"epoch", Value(bson::DateTime{0}), R"({"$date":"1970-01-01T00:00:00.000Z"})"},
      {"just before the epoch", Value(bson::DateTime{-1}), R"({"$date":"1969-12-31T23:59:59.999Z"})"},
      {"far future date", Value(bson::DateTime{32535215999000}), R"({"$date":{"$numberLong":"32535215999000"}})"},
      {"object id", Value(oid("5a934e000102030405060708")), R"({"$oid":"5a934e000102030405060708"})"},
      {"binary", Value(bson::Binary{0, "hi!"}), R"({"$binary":"aGkh","$type":"00"})"},
      {"binary needing padding", Value(bson::Binary{0x80, "h"}), R"({"$binary":"aA==","$type":"80"})"},
      {"timestamp", Value(bson::Timestamp{1, 2}), R"({"$timestamp":{"t":1,"i":2}})"},
      {"timestamp above 2^31", Value(bson::Timestamp{4294967295u, 7}), R"({"$timestamp":{"t":4294967295,"i":7}})"},
      {"regular expression", Value(bson::Regex{"^a", "i"}), R"({"$regex":"^a","$options":"i"})"},
      {"code", Value(bson::JavaScript{"f()"}), R"j({"$code":"f()"})j"},
      {"code with scope", Value(bson::CodeWithScope{"f(x)", std::make_shared<const D>(D{{"x", int64_t{1}}})}),
       R"j({"$code":"f(x)","$scope":{"x":{"$numberLong":"1"}}})j"},
      {"pointer", Value(bson::DBPointer{"d.c", oid("5a934e000102030405060708")}),
       R"({"$ref":"d.c","$id":{"$oid":"5a934e000102030405060708"}})"},
      {"min key", Value(bson::MinKey{}), R"({"$minKey":1})"},
      {"max key", Value(bson::MaxKey{}), R"({"$maxKey":1})"},
      {"undefined", Value(bson::Undefined{}), R"({"$undefined":true})"},
      {"ordered document keeps its order", Value(D{{"b", 1}, {"a", int64_t{2}}}), R"({"b":1,"a":{"$numberLong":"2"}})"},
      {"empty ordered document", Value(D{}), "{}"},
      {"map is written in key order", Value(M{{"b", 1}, {"a", 2.0}}), R"({"a":2.0,"b":1})"},
      {"list", Value(A{Value(1), Value(int64_t{1}), Value(1.0)}), R"([1,{"$numberLong":"1"},1.0])"},
      {"reference is a document whose id keeps its kind",
       Value(D{{"$ref", "c"}, {"$id", oid("5a934e000102030405060708")}, {"$db", "d"}}),
       R"({"$ref":"c","$id":{"$oid":"5a934e000102030405060708"},"$db":"d"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.in), c.want) << c.what;
}

// Compares the boxed values themselves, so that a wrong type is caught even where its text might
// look the same.
TEST(ConvertBSONValueToJSON, GivesTheExtendedJSONTypes) {
  auto i32 = ConvertBSONValueToJSON(Value(5));
  auto i64 = ConvertBSONValueToJSON(Value(int64_t{5}));
  auto dbl = ConvertBSONValueToJSON(Value(5.0));
  ASSERT_TRUE(i32 && i64 && dbl);
  EXPECT_EQ(*i32, json::Box(json::NumberInt{5}));
  EXPECT_EQ(*i64, json::Box(json::NumberLong{5}));
  EXPECT_EQ(*dbl, json::Box(json::NumberFloat{5.0}));
  // Seconds and increment differ, so swapping them would be noticed.
  auto ts = ConvertBSONValueToJSON(Value(bson::Timestamp{3, 4}));
  ASSERT_TRUE(ts);
  EXPECT_EQ(*ts, json::Box(json::Timestamp{3, 4}));
  auto before_epoch = ConvertBSONValueToJSON(Value(bson::DateTime{-1}));
  ASSERT_TRUE(before_epoch);
  EXPECT_EQ(*before_epoch, json::Box(json::Date{-1}));
}

// The input nests a document in a list in a document. Both documents must become MarshalD, while
// the list between them stays a plain list with its element replaced.
TEST(ConvertBSONValueToJSON, NestedDocumentsBecomeOrderedAtEveryLevel) {
  Value in(D{{"outer", A{Value(D{{"z", 1}, {"a", 2}})}}, {"n", int64_t{3}}});
  auto out = ConvertBSONValueToJSON(in);
  ASSERT_TRUE(out) << out.error().Text();
  const MarshalD* top = json::Unbox<MarshalD>(*out);
  ASSERT_NE(top, nullptr);
  ASSERT_EQ(top->elems.size(), 2u);
  EXPECT_EQ(top->elems[0].key, "outer");
  const A* list = top->elems[0].value.Get<A>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 1u);
  const MarshalD* inner = json::Unbox<MarshalD>((*list)[0]);
  ASSERT_NE(inner, nullptr);
  // The key z still comes before a, so the order is the document's and not the alphabet's.
  EXPECT_EQ(inner->elems, (D{{"z", json::Box(json::NumberInt{1})}, {"a", json::Box(json::NumberInt{2})}}));
  EXPECT_EQ(top->elems[1].value, json::Box(json::NumberLong{3}));
}

// The first result holds a boxed NumberInt, which would be refused if it were visited. The second
// conversion succeeds only because a MarshalD is returned without walking its elements.
TEST(ConvertBSONValueToJSON, AlreadyConvertedDocumentsAndEqualPayloadsAreStable) {
  Value once = *ConvertBSONValueToJSON(Value(D{{"a", 1}}));
  auto twice = ConvertBSONValueToJSON(once);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, once);
  // A raw embedded document is the same document.
  Value raw(bson::RawDoc{*bson::Marshal(D{{"a", 1}})});
  auto from_raw = ConvertBSONValueToJSON(raw);
  ASSERT_TRUE(from_raw) << from_raw.error().Text();
  EXPECT_EQ(*from_raw, once);
}

TEST(ConvertBSONValueToJSON, KindsWithoutAJSONFormFailTheWholeValue) {
  struct Case {
    const char* what;
    Value bad;
    std::string type;
  };
  // The first kind is refused for being a JSON value already. The second shows that having a
  // written form does not help: the converter takes database values, and MarshalD is its one
  // exception.
  const Case cases[] = {
      {"already a JSON value", json::Box(json::ISODate{"2000-01-01"}), "json.ISODate"},
      {"a JSON value with an output form", json::Box(json::NumberLong{5}), "json.NumberLong"},
  };
  for (const auto& c : cases) {
    // The value is formatted with the same %v as in the converter, so the test fixes the wording
    // around it and not how the value prints.
    std::string want =
        "conversion of BSON value '" + base::Sprintf("%v", c.bad) + "' of type '" + c.type + "' not supported";
    auto alone = ConvertBSONValueToJSON(c.bad);
    ASSERT_FALSE(alone) << c.what;
    EXPECT_EQ(alone.error().Text(), want) << c.what;
    // Deep inside options the same error comes back without context.
    auto nested = ConvertBSONValueToJSON(Value(D{{"ok", 1}, {"deep", A{Value(D{{"x", c.bad}})}}}));
    ASSERT_FALSE(nested) << c.what;
    EXPECT_EQ(nested.error().Text(), want) << c.what;
  }
}

TEST(ConvertKeys, ConvertsInPlaceAndKeepsWhatWasDoneBeforeAnError) {
  M ok{{"a", 1}, {"b", D{{"c", int64_t{2}}}}};
  // An empty error is false, so ASSERT_FALSE here means that the conversion succeeded.
  ASSERT_FALSE(convertKeys(ok));
  EXPECT_EQ(ok.at("a"), json::Box(json::NumberInt{1}));
  EXPECT_TRUE(json::Unbox<MarshalD>(ok.at("b")));

  const Value unsupported = json::Box(json::ISODate{"2000-01-01"});
  // The map is walked in key order, so a is converted, b fails and c is never reached.
  M bad{{"a", 1}, {"b", unsupported}, {"c", 2}};
  base::Error err = convertKeys(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(bad.at("a"), json::Box(json::NumberInt{1}));  // before the failure: converted
  EXPECT_EQ(bad.at("b"), unsupported);                    // the failing value: untouched
  EXPECT_EQ(bad.at("c"), Value(2));                       // after it: not reached
}

// Decimals and symbols have no extended JSON type: they are written as the
// one-member documents that the reader turns back into them.
TEST(ConvertBSONValueToJSON, DecimalsAndSymbolsTakeTheirDollarForms) {
  struct Case {
    Value value;
    std::string text;
  };
  // The second number is the high half of the decimal, with the exponent counted in steps of 1 <<
  // 49 and zero at 0x3040000000000000. Two steps below that give 150 times 10^-2, written as 1.50
  // with its trailing zero kept.
  const Case cases[] = {
      {Value(bson::Decimal128{150, 0x3040000000000000ull - (uint64_t{2} << 49)}), R"({"$numberDecimal":"1.50"})"},
      {Value(bson::Decimal128{0, 0xF800000000000000ull}), R"({"$numberDecimal":"-Infinity"})"},
      {Value(bson::Symbol{"sym<"}), R"({"$symbol":"sym\u003c"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.value), c.text);
}

// What the dump writes, the restore reads back as the same database values.
TEST(ConvertBSONValueToJSON, MetadataTextReadsBackAsTheSameValues) {
  // The entries are chosen for values that are easily lost on the way. 3.0 must not come back as
  // an integer, and the binary holds a zero byte, hence the explicit length of 2. The dates
  // include ones too late or too early for a four-digit year, down to the smallest int64. The
  // decimals are 12.345, which is 12345 with three steps off the exponent, -7 times 10^20, and
  // NaN.
  D original{
      {"i", 5},
      {"l", int64_t{-5}},
      {"f", 2.5},
      {"g", 3.0},
      {"s", "x"},
      {"t", true},
      {"n", bson::Null{}},
      {"d", bson::DateTime{1234567890123}},
      {"late", bson::DateTime{40000000000000}},
      {"o", oid("000102030405060708090a0b")},
      {"b", bson::Binary{4, std::string("\x00\xff", 2)}},
      {"old binary", bson::Binary{2, "abc"}},
      {"ts", bson::Timestamp{10, 20}},
      {"re", bson::Regex{"a.b", "s"}},
      {"every regex flag", bson::Regex{"a b", "gilmsux"}},
      {"before year 0", bson::DateTime{-62198755200001}},
      {"earliest", bson::DateTime{std::numeric_limits<int64_t>::min()}},
      {"year 0", bson::DateTime{-62167219200000}},
      {"decimal", bson::Decimal128{12345, 0x3040000000000000ull - (uint64_t{3} << 49)}},
      {"negative decimal", bson::Decimal128{7, 0xB040000000000000ull + (uint64_t{20} << 49)}},
      {"decimal NaN", bson::Decimal128{0, 0x7C00000000000000ull}},
      {"symbol", bson::Symbol{"s"}},
      {"min", bson::MinKey{}},
      {"max", bson::MaxKey{}},
      {"sub", D{{"z", 1}, {"a", A{Value(1), Value(D{{"q", int64_t{9}}})}}}},
      {"ref", D{{"$ref", "c"}, {"$id", oid("000102030405060708090a0b")}}},
  };
  std::string text = written(Value(original));
  // Reading into an ordered document matters, because the final comparison includes the order of
  // the elements.
  D reread;
  ASSERT_FALSE(json::Unmarshal(text, &reread)) << text;
  // The reader leaves $-key forms as the JSON text gave them; this step turns them back into
  // database values. The reference must stay an ordinary document with $ref and $id.
  auto back = GetExtendedBsonD(reread);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(Value(*back), Value(original)) << text;
}

TEST(FindValueByKey, FirstExactMatchOrNoSuchField) {
  // "name" appears twice to show that the first match wins, and "Name" stands between them to show
  // that case counts.
  D doc{{"name", "first"}, {"Name", "case"}, {"name", "second"}, {"options", D{{"capped", true}}}};
  auto name = FindValueByKey("name", doc);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, Value("first"));
  EXPECT_EQ(*FindValueByKey("Name", doc), Value("case"));
  EXPECT_EQ(*FindValueByKey("options", doc), Value(D{{"capped", true}}));
  // A key that differs only in case and a document with no elements must give the same error.
  for (const D& d : {doc, D{}}) {
    auto missing = FindValueByKey("NAME", d);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().SameAs(ErrNoSuchField()));
    EXPECT_EQ(missing.error().Text(), "no such field");
  }
}

}  // namespace
}  // namespace common::bsonutil
