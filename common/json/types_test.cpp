/*
 * Checks what the extended JSON values turn into on each way out: JSON text from Marshal, the text
 * of their own MarshalJSON before the writer compacts it, message text from base::Sprintf, and
 * BSON values from ToBSON. Tables pair a value with its exact expected form; those for Marshal and
 * ToBSON box the value first, because that is how these types travel inside a bson::Value. Further
 * tests cover boxing itself, errors that start in a nested member, and how Number reads its
 * literal as an integer or a double.
 */
#include "common/json/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/format.h"
#include "common/json/encode.h"

namespace common::json {
namespace {

// Takes boxed and bare values alike. A failure is recorded and turned into an empty string, so a
// table loop goes on to its next case. The error text is read only when the check fails, since the
// streamed part is not evaluated otherwise.
template <class T>
std::string marshal(const T& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : "";
}

// The result of FromHex is dereferenced without a check, so pass only well-formed ids of 24
// hexadecimal digits.
bson::ObjectId oid(std::string_view hex) { return *bson::ObjectId::FromHex(hex); }

TEST(ValueTypesTest, WriterOutputOfEachType) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Several rows sit on an edge. Date 32535215998999 is one millisecond below kMaxFormattableDate
  // and still gives text; the next millisecond gives $numberLong. The smallest int64 lies 808 ms
  // below a whole second, which flooring shows as .192. An empty Database drops $db, while a Null
  // Id stays as null. A bson::ObjectId used as Id comes out as a plain string, whereas a boxed
  // ObjectId keeps its $oid form.
  const std::pair<bson::Value, std::string> cases[] = {
      {Box(ObjectId{"5f0c9b0e8d1e4a3b2c1d0e0f"}), R"({"$oid":"5f0c9b0e8d1e4a3b2c1d0e0f"})"},
      // Dates: UTC text up to the last second of year 3000, then milliseconds.
      {Box(Date{0}), R"({"$date":"1970-01-01T00:00:00.000Z"})"},
      {Box(Date{1390998896789}), R"({"$date":"2014-01-29T12:34:56.789Z"})"},
      {Box(Date{-1}), R"({"$date":"1969-12-31T23:59:59.999Z"})"},
      {Box(Date{32535215998999}), R"({"$date":"3000-12-31T23:59:58.999Z"})"},
      {Box(Date{32535215999000}), R"({"$date":{"$numberLong":"32535215999000"}})"},
      {Box(Date{std::numeric_limits<int64_t>::max()}), R"({"$date":{"$numberLong":"9223372036854775807"}})"},
      {Box(Date{-62167219200000}), R"({"$date":"0000-01-01T00:00:00.000Z"})"},
      {Box(Date{-62167219200001}), R"({"$date":"-0001-12-31T23:59:59.999Z"})"},
      {Box(Date{std::numeric_limits<int64_t>::min()}), R"({"$date":"-292275055-05-16T16:47:04.192Z"})"},
      {Box(ISODate{"2014-01-31T12:34:56Z"}), R"("2014-01-31T12:34:56Z")"},
      {Box(NumberInt{-7}), "-7"},
      {Box(NumberLong{5}), R"({"$numberLong":"5"})"},
      {Box(NumberLong{std::numeric_limits<int64_t>::min()}), R"({"$numberLong":"-9223372036854775808"})"},
      // NumberFloat: the plain float rule plus ".0" when integral.
      {Box(NumberFloat{2}), "2.0"},
      {Box(NumberFloat{0.5}), "0.5"},
      {Box(NumberFloat{100000}), "100000.0"},
      {Box(NumberFloat{1e6}), "1e+06"},
      {Box(NumberFloat{0.0001}), "0.0001"},
      {Box(NumberFloat{0.00001}), "1e-05"},
      {Box(NumberFloat{-0.0}), "-0.0"},
      {Box(NumberFloat{std::nan("")}), "NaN"},
      {Box(NumberFloat{kInf}), "+Infinity"},
      {Box(NumberFloat{-kInf}), "-Infinity"},
      {Box(Timestamp{1, 2}), R"({"$timestamp":{"t":1,"i":2}})"},
      {Box(Timestamp{4294967295u, 0}), R"({"$timestamp":{"t":4294967295,"i":0}})"},
      {Box(BinData{128, "AQID"}), R"({"$binary":"AQID","$type":"80"})"},
      {Box(BinData{0, ""}), R"({"$binary":"","$type":"00"})"},
      {Box(RegExp{"a/b\"c", "gi"}), R"({"$regex":"a/b\"c","$options":"gi"})"},
      {Box(DBRef{"c", 5, ""}), R"({"$ref":"c","$id":5})"},
      {Box(DBRef{"c", 5, "d"}), R"({"$ref":"c","$id":5,"$db":"d"})"},
      {Box(DBRef{"c\"q", {}, ""}), R"({"$ref":"c\"q","$id":null})"},
      {Box(DBRef{"c", Box(ObjectId{"x"}), ""}), R"({"$ref":"c","$id":{"$oid":"x"}})"},
      {Box(DBRef{"c", oid("5f0c9b0e8d1e4a3b2c1d0e0f"), ""}), R"({"$ref":"c","$id":"5f0c9b0e8d1e4a3b2c1d0e0f"})"},
      {Box(DBPointer{"db.c", oid("5F0C9B0E8D1E4A3B2C1D0E0F")}),
       R"({"$ref":"db.c","$id":{"$oid":"5f0c9b0e8d1e4a3b2c1d0e0f"}})"},
      {Box(JavaScript{"f(\t)\n\r\x01", {}}), R"({"$code":"f(\u0009)\n\r\u0001"})"},
      {Box(JavaScript{"f()", bson::M{{"x", 1}}}), R"~({"$code":"f()","$scope":{"x":1}})~"},
      {Box(MinKey{}), R"({"$minKey":1})"},
      {Box(MaxKey{}), R"({"$maxKey":1})"},
      {Box(Undefined{}), R"({"$undefined":true})"},
      {Box(Number{"0x1F"}), "0x1F"},
      {Box(Number{""}), "0"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(marshal(v), want);
  // The same forms without the box.
  EXPECT_EQ(marshal(NumberLong{5}), R"({"$numberLong":"5"})");
  EXPECT_EQ(marshal(Date{-1}), R"({"$date":"1969-12-31T23:59:59.999Z"})");
  EXPECT_EQ(marshal(ISODate{"x<y"}), R"("x\u003cy")");
}

// Calls MarshalJSON directly, so the spacing counts here, although it is gone from the output of
// Marshal.
TEST(ValueTypesTest, OutputFormsBeforeCompaction) {
  // The writer compacts these; the spaced forms are what the types return.
  EXPECT_EQ(*NumberLong{5}.MarshalJSON(), R"({ "$numberLong": "5" })");
  EXPECT_EQ(*MinKey{}.MarshalJSON(), R"({ "$minKey": 1 })");
  // The space before the inner colon and the closing "}}" without one belong to the form; Date's
  // message text beyond the limit, checked in TextForms, is the same string.
  EXPECT_EQ(*Date{32535215999000}.MarshalJSON(), R"({ "$date": { "$numberLong" : "32535215999000" }})");
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping and would
  // split the macro's arguments at the commas inside them.
  EXPECT_EQ(*(DBRef{"c", 5, "d"}.MarshalJSON()), R"({ "$ref": "c", "$id": 5, "$db": "d" })");
  // An empty scope document is still a scope and is written as {}; only a Null scope leaves $scope
  // out.
  EXPECT_EQ(*(JavaScript{"f", bson::M{}}.MarshalJSON()), R"({ "$code": "f", "$scope": {} })");
}

TEST(ValueTypesTest, MemberOutputFailuresPassThrough) {
  // A Number is written bare, so "{" makes the DBRef text invalid: the writer
  // reports the DBRef's marshaler error carrying the scanner's error.
  auto r = Marshal(Box(DBRef{"c", Box(Number{"{"}), ""}));
  ASSERT_FALSE(r);
  // The form's own closing brace pairs with the "{" that came from the Number, so the outer object
  // is never closed and the scanner runs out of input.
  EXPECT_EQ(r.error().Text(), "json: error calling MarshalJSON for type json.DBRef: unexpected end of JSON input");
  // The typed error must survive inside the base::Error, so that callers can ask which type failed
  // without parsing the message.
  const MarshalerError* me = r.error().As<MarshalerError>();
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->Type, "json.DBRef");

  // A scope that cannot be written at all fails inside JavaScript's own form.
  auto js = Marshal(Box(JavaScript{"f", bson::Decimal128{}}));
  ASSERT_FALSE(js);
  // Both prefixes are expected: the outer error names JavaScript and carries the whole text of the
  // inner one, which names the type that has no JSON form.
  EXPECT_EQ(js.error().Text(),
            "json: error calling MarshalJSON for type json.JavaScript: json: unsupported type: bson.Decimal128");
}

// Message text differs from JSON output in places: NumberFloat{2} shows no ".0", infinities are
// +Inf and -Inf, and DBRef shows an empty $db. For subtype 2, "AwAAAAECAw==" decodes to 03 00 00
// 00 01 02 03; the first four bytes are the length 3 and are left out, which gives 010203. "AQI="
// decodes to just two bytes, too few for that prefix, so the text is empty.
TEST(ValueTypesTest, TextForms) {
  const std::pair<std::string, std::string> cases[] = {
      {base::Sprintf("%v", ObjectId{"abc"}), "ObjectId(abc)"},
      {base::Sprintf("%v", Date{-1}), "1969-12-31T23:59:59.999Z"},
      {base::Sprintf("%v", Date{32535215999000}), R"({ "$date": { "$numberLong" : "32535215999000" }})"},
      {base::Sprintf("%v", ISODate{"2014-01-31"}), "2014-01-31"},
      {base::Sprintf("%v %v", NumberInt{-7}, NumberLong{9}), "-7 9"},
      {base::Sprintf("%v %v %v", NumberFloat{2}, NumberFloat{1e21},
                     NumberFloat{-std::numeric_limits<double>::infinity()}),
       "2 1e+21 -Inf"},
      {base::Sprintf("%v", Timestamp{1, 2}), R"({ "$timestamp": { "t": 1, "i": 2 } })"},
      {base::Sprintf("%v", BinData{0, "AQID"}), "010203"},
      {base::Sprintf("%v", BinData{2, "AwAAAAECAw=="}), "010203"},  // without the old length prefix
      {base::Sprintf("%v", BinData{2, "AQI="}), ""},
      {base::Sprintf("%v", BinData{0, "not base64"}), ""},
      {base::Sprintf("%v", RegExp{"a.b", "i"}), "/a.b/i"},
      {base::Sprintf("%v", DBRef{"c", 5, ""}), R"({ "$ref": "c", "$id": 5, "$db": "" })"},
      {base::Sprintf("%v", DBPointer{"ns", oid("5f0c9b0e8d1e4a3b2c1d0e0f")}),
       R"~({ "$ref": "ns", "$id": ObjectIdHex("5f0c9b0e8d1e4a3b2c1d0e0f") })~"},
      {base::Sprintf("%v", JavaScript{"f()", {}}), "f()"},
      {base::Sprintf("%v %v", MinKey{}, MaxKey{}), "$MinKey $MaxKey"},
      {base::Sprintf("%v", Undefined{}), R"({ "$undefined": true })"},
      {base::Sprintf("%v", Number{"0x1F"}), "0x1F"},
      // Boxed values show the same forms, and %T names the type.
      {base::Sprintf("%v %T", Box(NumberLong{5}), NumberLong{5}), "5 json.NumberLong"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ValueTypesTest, BoxingKeepsTypeAndValue) {
  bson::Value v = Box(NumberLong{5});
  // Fatal on failure, because the next line dereferences the pointer.
  ASSERT_NE(Unbox<NumberLong>(v), nullptr);
  EXPECT_EQ(Unbox<NumberLong>(v)->value, 5);
  EXPECT_EQ(Unbox<NumberInt>(v), nullptr);
  // A plain int64 holds no extension, so Unbox finds nothing even though the number is the same.
  EXPECT_EQ(Unbox<NumberLong>(bson::Value(int64_t{5})), nullptr);
  EXPECT_EQ(v.TypeName(), "json.NumberLong");
  // The two boxes are separate allocations, so equality has to come from comparing their contents,
  // not their pointers.
  EXPECT_EQ(v, Box(NumberLong{5}));
  EXPECT_FALSE(v == Box(NumberLong{6}));
  EXPECT_FALSE(v == Box(Date{5}));  // same underlying kind, different type
  // The Id members are boxes themselves, so the comparison has to reach through both levels.
  EXPECT_EQ(Box(DBRef{"c", Box(ObjectId{"x"}), ""}), Box(DBRef{"c", Box(ObjectId{"x"}), ""}));
}

// Timestamp's two halves become 64-bit integers, since a uint32 such as 4294967295 would not fit
// an int32; BinData's one-byte subtype fits and becomes an int32.
TEST(ValueTypesTest, UnderlyingKindsInBSON) {
  // What travels into BSON unchanged is the type's underlying representation.
  const std::pair<bson::Value, bson::Value> cases[] = {
      {Box(ObjectId{"abc"}), bson::Value("abc")},
      {Box(Date{5}), bson::Value(int64_t{5})},
      {Box(ISODate{"2014"}), bson::Value("2014")},
      {Box(NumberInt{5}), bson::Value(int32_t{5})},
      {Box(NumberLong{5}), bson::Value(int64_t{5})},
      {Box(NumberFloat{1.5}), bson::Value(1.5)},
      {Box(Number{"12"}), bson::Value("12")},
      {Box(Timestamp{1, 2}), bson::Value(bson::D{{"seconds", int64_t{1}}, {"increment", int64_t{2}}})},
      {Box(BinData{3, "AQ=="}), bson::Value(bson::D{{"type", int32_t{3}}, {"base64", "AQ=="}})},
      {Box(RegExp{"a", "i"}), bson::Value(bson::D{{"pattern", "a"}, {"options", "i"}})},
      {Box(MinKey{}), bson::Value(bson::D{})},
  };
  for (const auto& [v, want] : cases) {
    auto* ext = v.Get<std::shared_ptr<const bson::Extension>>();
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ((*ext)->ToBSON(), want) << base::Sprintf("%v", v);
    // The box itself must report the kind of the value it converts to, so that code which looks
    // only at kind() sees, for example, a boxed Date as a 64-bit integer.
    EXPECT_EQ(v.kind(), want.kind());
  }
}

TEST(NumberTest, Conversions) {
  // An empty optional means that this conversion must fail.
  struct Case {
    std::string text;
    std::optional<int64_t> i64;
    std::optional<int32_t> i32;
    std::optional<uint64_t> u64;
    std::optional<uint32_t> u32;
    std::optional<uint8_t> u8;
  };
  // The narrow readings keep low bits instead of failing: 300 as Uint8 is 300 - 256 = 44, and
  // 4294967297, which is 2^32 + 1, gives 1 as Int32. They fail only where the 64-bit reading they
  // start from does. So 9223372036854775808, one past the int64 maximum, fails Int64 and Int32 but
  // reads as Uint32 0, its low half.
  const Case cases[] = {
      {"5", 5, 5, 5u, 5u, 5},
      {"010", 10, 10, 10u, 10u, 10},  // leading zeros stay decimal
      {"0x10", 16, 16, 16u, 16u, 16},
      {"0X1f", 31, 31, 31u, 31u, 31},
      {"-0x10", -16, -16, {}, {}, {}},
      {"+7", 7, 7, {}, {}, {}},  // a sign fails every unsigned reading
      {"-1", -1, -1, {}, {}, {}},
      {"256", 256, 256, 256u, 256u, 0},
      {"300", 300, 300, 300u, 300u, 44},
      {"4294967297", 4294967297, 1, 4294967297u, 1u, 1},
      {"2147483648", 2147483648, -2147483648, 2147483648u, 2147483648u, 0},
      {"9223372036854775807", INT64_MAX, -1, 9223372036854775807u, 4294967295u, 255},
      {"-9223372036854775808", INT64_MIN, 0, {}, {}, {}},
      {"9223372036854775808", {}, {}, 9223372036854775808u, 0u, 0},
      {"18446744073709551616", {}, {}, {}, {}, {}},
      {"0xffffffffffffffff", {}, {}, 18446744073709551615u, 4294967295u, 255},
      {"", {}, {}, {}, {}, {}},
      {"-", {}, {}, {}, {}, {}},
      {"0x", {}, {}, {}, {}, {}},
      {"1.5", {}, {}, {}, {}, {}},
      {"12x3", {}, {}, {}, {}, {}},
      {"--1", {}, {}, {}, {}, {}},
      {"0x-1", {}, {}, {}, {}, {}},
      {" 1", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    Number n{c.text};
    // Generic because each conversion returns a different integer type. The literal is streamed
    // into each message, as a loop failure would not otherwise tell which row it came from.
    auto check = [&](auto got, auto want, const char* what) {
      if (want) {
        EXPECT_TRUE(got) << what << "(" << c.text << ")";
        // This check does not stop the test, so the value is tested again before it is
        // dereferenced.
        if (got) {
          EXPECT_EQ(*got, *want) << what << "(" << c.text << ")";
        }
      } else {
        // Dereferencing got is valid here because the message is built only when the check fails,
        // that is, when a value is present.
        EXPECT_FALSE(got) << what << "(" << c.text << ") gave " << testing::PrintToString(*got);
      }
    };
    check(n.Int64(), c.i64, "Int64");
    check(n.Int32(), c.i32, "Int32");
    check(n.Uint64(), c.u64, "Uint64");
    check(n.Uint32(), c.u32, "Uint32");
    check(n.Uint8(), c.u8, "Uint8");
  }
  // The two causes stay apart in the message: text that is no integer is a syntax error, while a
  // well-formed integer that does not fit is a range error. Both quote the literal.
  EXPECT_EQ(Number{"12x"}.Int64().error().Text(), "parsing \"12x\": invalid syntax");
  EXPECT_EQ(Number{"9223372036854775808"}.Int64().error().Text(),
            "parsing \"9223372036854775808\": value out of range");
}

TEST(NumberTest, Float64) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Underflow and overflow are treated differently: 1e-400 is accepted and reads as zero with its
  // sign kept, while 1e400 is an error, although the word Infinity is accepted.
  const std::pair<std::string, double> ok[] = {
      {"1.5", 1.5},          {"-2e3", -2000},     {"+.5", 0.5},  {"10", 10},        {"1E2", 100}, {"Infinity", kInf},
      {"-Infinity", -kInf},  {"+Infinity", kInf}, {"1e-400", 0}, {"-1e-400", -0.0},  // too small reads as zero
      {"0.0000001e-400", 0},
  };
  for (const auto& [text, want] : ok) {
    auto got = Number{text}.Float64();
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << text;
    // Needed besides the equality check, because -0.0 compares equal to 0.0 and a lost sign on
    // "-1e-400" would go unnoticed.
    EXPECT_EQ(std::signbit(*got), std::signbit(want)) << text;
  }
  // Kept out of the table because NaN does not compare equal to itself.
  EXPECT_TRUE(std::isnan(*Number{"NaN"}.Float64()));
  // "0x10" fails here although the integer conversions read it as 16. "1.5." and "1e" show that
  // the whole text has to be a number, not just its beginning.
  for (const char* bad : {"", "0x10", "1e400", "-1e400", "abc", "1.5.", "--1", "1e"}) {
    EXPECT_FALSE(Number{bad}.Float64()) << bad;
  }
  EXPECT_EQ(Number{"1e400"}.Float64().error().Text(), "parsing \"1e400\": value out of range");
}

// Only the shape is tested, not the digits: "+0xg" passes although g is no hexadecimal digit. Bad
// digits are left to the conversions, which reject "0x-1", for instance. A bare "0x" fails because
// a further byte is required.
TEST(NumberTest, HexPrefix) {
  for (const char* yes : {"0x1", "0X1", "-0x1", "+0xg"}) EXPECT_TRUE(isHexPrefix(yes)) << yes;
  for (const char* no : {"", "-", "+", "0x", "-0x", "x10", "00x1", "1x1"}) EXPECT_FALSE(isHexPrefix(no)) << no;
}

}  // namespace
}  // namespace common::json
