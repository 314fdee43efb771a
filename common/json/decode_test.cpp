/*
 * Checks Unmarshal and the unquoting helpers against a loose JSON dialect with bare keys, single
 * quotes, hex numbers, regular expressions and constructor calls. The DecodeGeneric tests read
 * into a bare Value, where documents become unordered M and constructors convert their arguments
 * loosely. The DecodeTyped tests read into records, ordered documents and maps, where the type of
 * the slot picks the conversion; a record names its slots through the tuple from JSONFields. Two
 * kinds of failure run through the tables: one is recorded while decoding goes on, the other ends
 * the decode at once and wins over anything recorded.
 */
#include "common/json/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace common::json {
namespace {

using bson::A;
using bson::D;
using bson::M;
using bson::Value;

// Records shaped like the ones the tools decode.
struct ReadPref {
  std::string Mode;
  // An ordered slot: key order and duplicate keys survive here and in plain documents nested below
  // it.
  D Tags;
  // Error texts name the target by this string: an array read into the record reports
  // json.ReadPref, and a null pointer to it reports *json.ReadPref.
  static constexpr std::string_view kTypeName = "json.ReadPref";
  static constexpr auto JSONFields() {
    return std::tuple{field("Mode", &ReadPref::Mode), field("Tags", &ReadPref::Tags)};
  }
};

// Puts an unordered document beside an ordered one, so a single text can show how the slot type
// alone changes what is kept.
struct Index {
  M Options;
  D Key;
  static constexpr auto JSONFields() {
    return std::tuple{field("Options", &Index::Options), field("Key", &Index::Key)};
  }
};

struct Metadata {
  // The optional lets a test tell a key that never appeared from an empty document.
  std::optional<D> Options;
  std::vector<Index> Indexes;
  static constexpr auto JSONFields() {
    return std::tuple{field("options", &Metadata::Options, omitEmpty), field("indexes", &Metadata::Indexes)};
  }
};

// The narrow slots give range failures that the wide ones would not: 256 does not fit U8,
// 2147483648 does not fit I32 and 1e39 does not fit F32.
struct Numbers {
  int32_t I32 = 0;
  uint8_t U8 = 0;
  int64_t I64 = 0;
  double F = 0;
  float F32 = 0;
  bool B = false;
  Number N;
  std::vector<uint8_t> Bytes;
  std::map<std::string, int> Counts;
  static constexpr auto JSONFields() {
    return std::tuple{field("i32", &Numbers::I32), field("u8", &Numbers::U8),       field("i64", &Numbers::I64),
                      field("f", &Numbers::F),     field("f32", &Numbers::F32),     field("b", &Numbers::B),
                      field("n", &Numbers::N),     field("bytes", &Numbers::Bytes), field("counts", &Numbers::Counts)};
  }
};

// Hands back the value together with the error, because some failures leave a partly filled value
// that a test wants to look at.
std::pair<Value, base::Error> decodeAny(std::string_view text) {
  Value v;
  base::Error err = Unmarshal(text, &v);
  return {std::move(v), std::move(err)};
}

const double kInf = std::numeric_limits<double>::infinity();

// A whole number takes the first of int32, int64 and double that holds it: 2147483647 stays int32,
// 3000000000 becomes int64, and 9223372036854775808, one past the int64 maximum, becomes a double.
// A point or an exponent makes a double at once, so 1e2 is 100.0 and not the integer 100.
TEST(DecodeGeneric, Values) {
  struct Case {
    std::string text;
    Value want;
  };
  // Oversized constructor arguments wrap instead of failing: BinData(300, ...) keeps 300 - 256 =
  // 44, and 4294967297 is 2^32 + 1, so NumberInt and Timestamp keep 1. A quoted '010' is decimal
  // ten, not octal eight. Broken text is replaced, not refused: a lone surrogate escape or a stray
  // 0xFF byte becomes U+FFFD. Of two equal keys in an M the last one wins.
  const Case cases[] = {
      {"{w: 1}", M{{"w", 1}}},
      {"{w: 3000000000}", M{{"w", int64_t{3000000000}}}},
      {"{w: -2147483649}", M{{"w", int64_t{-2147483649}}}},
      {"{w: 2147483647}", M{{"w", int32_t{2147483647}}}},
      {"{w: 0x80000000}", M{{"w", int64_t{0x80000000}}}},
      {"{w: 1.0}", M{{"w", 1.0}}},
      {"{w: 0x10}", M{{"w", 16}}},
      {"{w: 1e2}", M{{"w", 100.0}}},
      {"{w: 9223372036854775808}", M{{"w", 9223372036854775808.0}}},
      {"{w: 1e-400}", M{{"w", 0.0}}},
      {"[1, 'a', null, true, -Infinity, +.5]", A{1, "a", Value(), true, -kInf, 0.5}},
      {"{b: 2, a: 1, b: 3}", M{{"a", 1}, {"b", 3}}},
      {"{'k\\'1': \"it's\", \"k2\": 'it\\'s'}", M{{"k'1", "it's"}, {"k2", "it's"}}},
      {"'\\ud83d\\ude00'", "\xF0\x9F\x98\x80"},
      {"'\\ud83dx'", "\xEF\xBF\xBDx"},
      {"'a\xff"
       "b'",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\\\"\\/\\b\\f\\n\\r\\t\\u00e9'\"", "\"/\b\f\n\r\t\xC3\xA9'"},
      {"{a: MinKey, b: MaxKey(), c: undefined}",
       M{{"a", Box(MinKey{})}, {"b", Box(MaxKey{})}, {"c", Box(Undefined{})}}},
      {"[Date(5), new Date(5), Date('2014-01-31T12:34:56Z'), ISODate('2014-01-31T12:34:56.789+0100')]",
       A{Box(Date{5}), Box(Date{5}), Box(ISODate{"2014-01-31T12:34:56Z"}),
         Box(ISODate{"2014-01-31T12:34:56.789+0100"})}},
      {"[ISODBRef(5)]", A{Box(Date{5})}},
      {"[NumberInt('0x10'), NumberInt('010'), NumberInt(4294967297), NumberInt('4294967297'), NumberLong(-7)]",
       A{Box(NumberInt{16}), Box(NumberInt{10}), Box(NumberInt{1}), Box(NumberInt{1}), Box(NumberLong{-7})}},
      {"[BinData(300, 'AQID'), BinData(0x80, '')]", A{Box(BinData{44, "AQID"}), Box(BinData{128, ""})}},
      {"[Timestamp(4294967297, 1), Timestamp(0x10, 2)]", A{Box(Timestamp{1, 1}), Box(Timestamp{16, 2})}},
      {"[ObjectId('abc'), RegExp('a+', 'gx')]", A{Box(ObjectId{"abc"}), Box(RegExp{"a+", "gx"})}},
      {"[DBRef('c', 5), Dbref('c', {x: 1})]", A{Box(DBRef{"c", 5, ""}), Box(DBRef{"c", M{{"x", 1}}, ""})}},
      {"[DBPointer('db.c', ObjectId('5F1E2D3C4B5A69788796A5B4'))]",
       A{Box(DBPointer{"db.c", *bson::ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4")})}},
      {"[/a\\/b/gi, /\\u0041\\t/, /x/,1]",
       A{Box(RegExp{"a/b", "gi"}), Box(RegExp{"A\t", ""}), Box(RegExp{"x", ""}), 1}},
      {"/a\\bc/", Box(RegExp{"a\bc", ""})},
      {"{opt: {x: {y: 1}}}", M{{"opt", M{{"x", M{{"y", 1}}}}}}},
      {"[MinKey , MaxKey ( ) ]", A{Box(MinKey{}), Box(MaxKey{})}},
      {"{x: MaxKey ( ) }", M{{"x", Box(MaxKey{})}}},
      {"NumberLong(5)", Box(NumberLong{5})},
  };
  for (const auto& c : cases) {
    auto [got, err] = decodeAny(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Text();
    // The loop has no case names, so the message carries the input text and the value it gave.
    EXPECT_EQ(got, c.want) << c.text << " gave " << base::Sprintf("%v", got);
  }
}

// A malformed literal gives nullopt, while bad Unicode inside a well-formed one is replaced with
// U+FFFD.
TEST(Unquote, Cases) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"'plain'", "plain"},
      {"\"it's\"", "it's"},
      {"'say \"hi\"'", "say \"hi\""},
      {"'a\\'b'", "a'b"},
      {"\"\\ud83d\\ude00\\ud83d\\u0041\"",
       "\xF0\x9F\x98\x80\xEF\xBF\xBD"
       "A"},
      {"\"\\udc00\"", "\xEF\xBF\xBD"},
      {"\"\xC0\xAF\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"''", ""},
      {"'", std::nullopt},
      {"x", std::nullopt},
      {"'a'b'", std::nullopt},    // the opening quote unescaped inside
      {"'a\tb'", std::nullopt},   // a raw control byte
      {"'a\\'", std::nullopt},    // a backslash at the end
      {"'\\x'", std::nullopt},    // an unknown escape
      {"'\\u12'", std::nullopt},  // too few hex digits
  };
  for (const auto& c : cases) EXPECT_EQ(unquote(c.in), c.want) << c.in;
  // maybeUnquote lets bare text such as an unquoted key through as it is and strips quotes where
  // there are some; empty text is neither, so it gives nullopt.
  EXPECT_EQ(maybeUnquote("key$1"), "key$1");
  EXPECT_EQ(maybeUnquote("'k'"), "k");
  EXPECT_EQ(maybeUnquote(""), std::nullopt);
  EXPECT_EQ(getu4("\\u00e9"), 0xE9);
  EXPECT_EQ(getu4("\\u00g9"), -1);
  EXPECT_EQ(getu4("\\u00e"), -1);
}

// NaN compares unequal to itself, so it cannot sit in the table of DecodeGeneric.Values, which
// relies on ==.
TEST(DecodeGeneric, NotANumber) {
  auto [got, err] = decodeAny("[NaN]");
  ASSERT_FALSE(err);
  const double* d = got.Get<A>()->at(0).Get<double>();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(std::isnan(*d));
}

// Fixes the exact wording of failures met on the generic path, where even a constructor spelled
// ISODate is reported as Date.
TEST(DecodeGeneric, Errors) {
  struct Case {
    std::string text;
    std::string err;
  };
  // The argument count is checked before the types: BinData(1, 2, 3) complains of three arguments,
  // not of a second one that is no string. Tokens such as 12x3 and 0x pass the scanner as numbers
  // and fail only when converted, so they give a type error and not a syntax error. A text that
  // stops inside a literal is reported as if a space came next: tru gives ' ' where 'e' was
  // expected.
  const Case cases[] = {
      {"Timestamp(1, 2, 3)", "expected 2 arguments to Timestamp constructor, but 3 received"},
      {"[Timestamp(1)]", "expected 2 arguments to Timestamp constructor, but 1 received"},
      {"[ObjectId()]", "expected 1 argument to ObjectId constructor, but 0 received"},
      {"[ISODate()]", "expected 1 argument to Date constructor, but 0 received"},
      {"[ISODate(1, 2)]", "expected 1 argument to Date constructor, but 2 received"},
      {"[BinData(1, 2, 3)]", "expected 2 arguments to BinData constructor, but 3 received"},
      {"[Date('yesterday')]", "unexpected ISODate format"},
      {"[Date(1.5)]", "expected int64 for first argument of Date constructor"},
      {"[Date(NumberLong(5))]", "expected number or string for first argument of Date constructor"},
      {"[NumberLong(1.5)]", "expected int64 for first argument of NumberLong constructor, got 1.5"},
      {"[NumberInt('')]", "expected int32 for first argument of NumberInt constructor, got "},
      {"[NumberInt(true)]", "expected int32 for first argument of NumberInt constructor, got true"},
      {"[BinData('1', '')]", "expected byte for first argument of BinData constructor"},
      {"[BinData(-1, '')]", "expected byte for first argument of BinData constructor"},
      {"[BinData(1, 2)]", "expected string for second argument of BinData constructor"},
      {"[ObjectId(5)]", "expected string for first argument of ObjectId constructor"},
      {"[RegExp(1, 'g')]", "expected string for first argument of RegExp constructor"},
      {"[RegExp('a', 1)]", "expected string for second argument of RegExp constructor"},
      {"[Timestamp(-1, 1)]", "expected uint32 for first argument of Timestamp constructor"},
      {"[Timestamp(1, 'x')]", "expected uint32 for second argument of Timestamp constructor"},
      {"[DBRef(1, 2)]", "expected string for first argument of DBRef constructor"},
      {"[DBPointer(1, ObjectId('x'))]", "expected string for first argument of DBPointer constructor"},
      {"[DBPointer('n', 'x')]", "expected ObjectId for second argument of DBPointer constructor"},
      {"[DBPointer('n', ObjectId('xyz'))]",
       "expected ObjectId of DBPointer constructor to hold 24 hexadecimal digits, got \"xyz\""},
      {"//", "expected beginning of regular expression pattern"},
      {"[-ISODate(1)]", "JSON decoder out of sync - data changing underfoot?"},
      {"-ISODate(1)", "json: cannot unmarshal number -ISODate into value of type float64"},
      {"{w: 12x3}", "json: cannot unmarshal number 12x3 into value of type float64"},
      {"[0x]", "json: cannot unmarshal number 0x into value of type float64"},
      {"[0xFFFFFFFFFFFFFFFFF]", "json: cannot unmarshal number 0xFFFFFFFFFFFFFFFFF into value of type float64"},
      {"[1e400]", "json: cannot unmarshal number 1e400 into value of type float64"},
      {"[1, tru", "invalid character ' ' in literal true (expecting 'e')"},
  };
  for (const auto& c : cases) {
    auto [got, err] = decodeAny(c.text);
    EXPECT_EQ(err.Text(), c.err) << c.text;
  }
}

TEST(DecodeGeneric, NestingIsBounded) {
  // Repeats the opening n times, then the inner text, then the closing n times: two levels of "["
  // around "1" give [[1]].
  auto nest = [](size_t n, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  // As deep as allowed reads on both paths; one more level, or a text deep
  // enough to exhaust the stack, is refused with ErrTooDeep.
  for (const auto& [open, inner, close] :
       {std::tuple{"[", "1", "]"}, std::tuple{"{a:", "1", "}"}, std::tuple{"DBRef('c',", "1", ")"}}) {
    // Lists, documents and constructor calls must all count towards the limit, since each of them
    // nests without end in the dialect.
    const std::string ok = nest(kMaxNesting, open, inner, close);
    bson::Value v;
    EXPECT_FALSE(Unmarshal(ok, &v)) << open;
    D d;
    // open is a plain character pointer here, so the view is what makes this compare characters
    // and not addresses. Only this form has a document at the top, so it alone is also read into
    // an ordered slot.
    if (std::string_view(open) == "{a:") {
      EXPECT_FALSE(Unmarshal(ok, &d));
    }
    // The explicit size_t gives both list elements one type, which the loop needs to deduce the
    // type of the braced list.
    for (size_t n : {kMaxNesting + 1, size_t{200000}}) {
      bson::Value deep;
      EXPECT_TRUE(base::Is(Unmarshal(nest(n, open, inner, close), &deep), ErrTooDeep())) << open << n;
    }
  }
  // Only the two outer levels are typed lists; below them the elements are generic values, and the
  // limit has to hold across that change as well.
  std::vector<std::vector<bson::Value>> typed;
  EXPECT_TRUE(base::Is(Unmarshal(nest(200000, "[", "", "]"), &typed), ErrTooDeep()));
}

// The bad number does not stop the read: w stays in the map with an empty Value, x after it is
// still decoded, and the error comes back at the end.
TEST(DecodeGeneric, RecordedNumberErrorLeavesAbsentValue) {
  auto [got, err] = decodeAny("{w: 12x3, x: 1}");
  ASSERT_NE(err.As<UnmarshalTypeError>(), nullptr);
  EXPECT_EQ(err.As<UnmarshalTypeError>()->Value, "number 12x3");
  EXPECT_EQ(got, Value(M{{"w", Value()}, {"x", 1}}));
}

// The ordered slot passes its order down through documents and lists: tags, a and the element
// holding z all become D. Both b entries stay, in their places, where an M would keep only the
// last.
TEST(DecodeTyped, OrderedDocumentsBelowAnOrderedSlot) {
  ReadPref rp;
  ASSERT_FALSE(Unmarshal("{mode: 'nearest', tags: {b: 2, a: {y: [{z: 1}]}, b: 3}}", &rp));
  EXPECT_EQ(rp.Mode, "nearest");
  EXPECT_EQ(rp.Tags, (D{{"b", 2}, {"a", D{{"y", A{D{{"z", 1}}}}}}, {"b", 3}}));
}

// The same D holds both outcomes: the plain document under o keeps its order as a D, while the
// document given to DBRef becomes an M, and so does the one in the list inside it.
TEST(DecodeTyped, ConstructorArgumentsAreUnorderedEvenBelowAnOrderedSlot) {
  D d;
  ASSERT_FALSE(Unmarshal("{r: DBRef('c', {b: 1, a: [{d: 1, c: 2}]}), o: {b: 1, a: 2}}", &d));
  EXPECT_EQ(
      d, (D{{"r", Box(DBRef{"c", M{{"a", A{M{{"c", 2}, {"d", 1}}}}, {"b", 1}}, ""})}, {"o", D{{"b", 1}, {"a", 2}}}}));
}

TEST(DecodeTyped, KeysMatchFieldsWithoutCase) {
  for (std::string key : {"Mode", "mode", "MODE", "'mOdE'"}) {
    ReadPref rp;
    ASSERT_FALSE(Unmarshal("{" + key + ": 'primary'}", &rp)) << key;
    EXPECT_EQ(rp.Mode, "primary") << key;
  }
  // The Kelvin sign folds to k.
  Index ix;
  // The literal is split because a hex escape takes in every hex digit after it: joined up, the e
  // of "ey" would become part of \xAA.
  ASSERT_FALSE(
      Unmarshal("{'\xE2\x84\xAA"
                "ey': {a: 1}}",
                &ix));
  EXPECT_EQ(ix.Key, (D{{"a", 1}}));
  // The long s folds to s.
  Metadata md;
  ASSERT_FALSE(Unmarshal("{'option\xC5\xBF': {a: 1}}", &md));
  ASSERT_TRUE(md.Options.has_value());
  EXPECT_EQ(*md.Options, (D{{"a", 1}}));
}

// ObjectId(), Date('bad') and NumberLong(1, 2) would each be an error if evaluated. ReadPref has
// no field for x, y, z or w, so their values are only stepped over and the decode succeeds.
TEST(DecodeTyped, UnknownKeysAreSkippedUnevaluated) {
  ReadPref rp;
  base::Error err =
      Unmarshal("{x: ObjectId(), mode: 'primary', y: {a: [Date('bad'), NumberLong(1, 2)]}, z: /q/, w: 'x'}", &rp);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(rp.Mode, "primary");
}

// An array aimed at a D is read as a list of records with a name and a value, each giving one
// entry. {dc: 'ny'} has neither key, so it gives an entry with an empty key and an empty Value.
// The value part is generic, so {b: 1, a: 2} becomes an M even though the slot around it is
// ordered.
TEST(DecodeTyped, ArrayIntoOrderedSlotReadsElementRecords) {
  ReadPref rp;
  ASSERT_FALSE(Unmarshal("{tags: [{name: 'dc', value: 'ny'}, {dc: 'ny'}, {Name: 'n', Value: {b: 1, a: 2}}]}", &rp));
  EXPECT_EQ(rp.Tags, (D{{"dc", "ny"}, {"", Value()}, {"n", M{{"a", 2}, {"b", 1}}}}));
}

TEST(DecodeTyped, DuplicateKeys) {
  // A single value, a list or an ordered document is replaced; a map collects.
  Index ix;
  // The second key document drops a: 1 altogether, while the second options document is merged
  // into the first: y is added and x goes from 1 to 3.
  ASSERT_FALSE(Unmarshal("{key: {a: 1}, key: {b: 1}, options: {x: 1}, options: {y: 2, x: 3}}", &ix));
  EXPECT_EQ(ix.Key, (D{{"b", 1}}));
  EXPECT_EQ(ix.Options, (M{{"x", 3}, {"y", 2}}));
  std::map<std::string, Value> m;
  ASSERT_FALSE(Unmarshal("{b: 2, a: 1, b: 3}", &m));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["b"], Value(3));
}

// Reads ordinary strict JSON. The $numberLong wrapper is not interpreted: it stays a nested
// document with a string in it. Index keys without a field, such as v, name and ns, are passed
// over.
TEST(DecodeTyped, Metadata) {
  Metadata md;
  ASSERT_FALSE(Unmarshal(R"({"options":{"capped":true,"size":{"$numberLong":"4096"}},
      "indexes":[{"v":2,"key":{"b":1,"a":-1},"name":"b_1_a_-1","ns":"db.c"},{"key":{"_id":1}}]})",
                         &md));
  ASSERT_TRUE(md.Options.has_value());
  EXPECT_EQ(*md.Options, (D{{"capped", true}, {"size", D{{"$numberLong", "4096"}}}}));
  ASSERT_EQ(md.Indexes.size(), 2u);
  EXPECT_EQ(md.Indexes[0].Key, (D{{"b", 1}, {"a", -1}}));
  EXPECT_TRUE(md.Indexes[0].Options.empty());  // "Options" is no key of an index
  EXPECT_EQ(md.Indexes[1].Key, (D{{"_id", 1}}));

  Metadata none;
  ASSERT_FALSE(Unmarshal("{indexes: []}", &none));
  EXPECT_FALSE(none.Options.has_value());
  // A null empties an optional that already holds a value, so it differs from an absent key, which
  // leaves the slot alone.
  Metadata cleared;
  cleared.Options = D{{"x", 1}};
  ASSERT_FALSE(Unmarshal("{options: null}", &cleared));
  EXPECT_FALSE(cleared.Options.has_value());
}

// Uses the highest values that still fit, 255 and INT64_MAX, and a sign in front of a hex prefix:
// -0x10 is -16. The string 'AQID' is base64 for the bytes 1, 2, 3.
TEST(DecodeTyped, ScalarSlots) {
  Numbers n;
  ASSERT_FALSE(
      Unmarshal("{i32: -0x10, u8: 255, i64: 9223372036854775807, f: 1e-3, f32: 2.5, b: true,"
                " n: 0x1F, bytes: 'AQID', counts: {a: 1}}",
                &n));
  EXPECT_EQ(n.I32, -16);
  EXPECT_EQ(n.U8, 255);
  EXPECT_EQ(n.I64, INT64_MAX);
  EXPECT_EQ(n.F, 1e-3);
  EXPECT_EQ(n.F32, 2.5f);
  EXPECT_TRUE(n.B);
  // A Number keeps the source text unconverted, so the hex spelling survives.
  EXPECT_EQ(n.N.value, "0x1F");
  EXPECT_EQ(n.Bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(n.Counts, (std::map<std::string, int>{{"a", 1}}));
  // A Number also takes a quoted number, and a byte list also takes an array of numbers in place
  // of base64.
  Numbers q;
  ASSERT_FALSE(Unmarshal("{n: '12', bytes: [4, 5]}", &q));
  EXPECT_EQ(q.N.value, "12");
  EXPECT_EQ(q.Bytes, (std::vector<uint8_t>{4, 5}));
}

TEST(DecodeTyped, Errors) {
  struct Case {
    std::string text;
    std::string err;
    bool recorded;  // decoding went on (the slot kept its value)
  };
  // In these slots a bool, list, document or string of the wrong kind is recorded, while a number
  // or a constructor result that does not fit ends the decode.
  const Case cases[] = {
      {"{mode: 5}", "json: cannot unmarshal number into value of type string", false},
      {"{mode: true}", "json: cannot unmarshal bool into value of type string", true},
      {"{mode: [1]}", "json: cannot unmarshal array into value of type string", true},
      {"{mode: {a: 1}}", "json: cannot unmarshal object into value of type string", true},
      {"{tags: 'x'}", "json: cannot unmarshal string into value of type bson.D", true},
      {"{tags: 5}", "json: cannot unmarshal number into value of type bson.D", false},
      {"[1]", "json: cannot unmarshal array into value of type json.ReadPref", true},
      {"'x'", "json: cannot unmarshal string into value of type json.ReadPref", true},
      // A recorded error loses to a later abort.
      {"{mode: true, tags: 5}", "json: cannot unmarshal number into value of type bson.D", false},
      {"{mode: ObjectId('x')}", "cannot store json.ObjectId value into string type", false},
      {"{mode: MinKey}", "cannot store json.MinKey value into string type", false},
      {"{mode: /x/}", "cannot store json.RegExp value into string type", false},
      {"{mode: new Date(1)}", "cannot store json.Date value into string type", false},
      {"{mode: DBRef('a', 1)}", "cannot store json.DBRef value into string type", false},
      {"{mode: 'ok', tags: [{Value: NumberLong(1, 2)}]}",
       "expected 1 argument to NumberLong constructor, but 2 received", false},
  };
  for (const auto& c : cases) {
    ReadPref rp;
    rp.Tags = D{{"keep", 1}};
    base::Error err = Unmarshal(c.text, &rp);
    EXPECT_EQ(err.Text(), c.err) << c.text;
    if (c.recorded) {
      EXPECT_NE(err.As<UnmarshalTypeError>(), nullptr) << c.text;
    }
  }
  Numbers n;
  n.I32 = 7;
  // Both integers are out of range and only recorded; the number aimed at a bool then ends the
  // decode, so its error is the one returned.
  base::Error err = Unmarshal("{i32: 2147483648, u8: 256, b: 1.5}", &n);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal number into value of type bool");
  // Nothing ends this decode, so the first of the three recorded range errors is returned, and I32
  // keeps the 7 it had.
  err = Unmarshal("{i32: 2147483648, u8: -1, f32: 1e39}", &n);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal number 2147483648 into value of type int32");
  EXPECT_EQ(n.I32, 7);
  // Three characters without padding are no full base64 group; the reported offset 3 is the end of
  // the text.
  err = Unmarshal("{bytes: 'AQI'}", &n);
  EXPECT_EQ(err.Text(), "illegal base64 data at input byte 3");
}

// The same constructor text reads differently in a typed slot (store
// readers, typed argument slots) and inside a generic container (get readers).
TEST(DecodeTyped, ConstructorsInTypedSlots) {
  struct Case {
    std::string text;
    Value want;
    std::string err;
  };
  // BinData(300, '') is refused here, while inside a generic container it wraps to 44;
  // ISODate('yesterday') is stored unchecked here and refused there. A recorded mismatch leaves
  // the argument at zero, hence Date{0}. Arguments are read before they are counted: in
  // Timestamp(1, 2, {a: Date()}) the inner Date() fails first, ahead of the surplus third
  // argument.
  const Case cases[] = {
      {"Date('2014-01-31T12:34:56Z')", Box(Date{0}), "json: cannot unmarshal string into value of type int64"},
      {"BinData(300, '')", Box(BinData{0, ""}), "json: cannot unmarshal number 300 into value of type uint8"},
      {"NumberInt('5')", Box(NumberInt{0}), "json: cannot unmarshal string into value of type int32"},
      {"ISODate(5)", Value(), "json: cannot unmarshal number into value of type string"},
      {"ISODate('yesterday')", Box(ISODate{"yesterday"}), ""},
      {"NumberLong(NumberInt(5))", Value(), "cannot store json.NumberInt value into int64 type"},
      {"NumberLong(1, 2)", Value(), "expected 1 argument to NumberLong constructor, but 2 received"},
      {"ISODate()", Value(), "expected 1 argument to ISODate constructor, but 0 received"},
      {"Timestamp(1, 2)", Box(Timestamp{1, 2}), ""},
      {"Timestamp(1, 2, {a: Date()})", Value(), "expected 1 argument to Date constructor, but 0 received"},
      {"new NumberLong(0x10)", Box(NumberLong{16}), ""},
      {"RegExp('a', 'i')", Box(RegExp{"a", "i"}), ""},
      {"DBRef('c', {b: 1, a: 2})", Box(DBRef{"c", M{{"a", 2}, {"b", 1}}, ""}), ""},
      {"DBRef(5, 1)", Value(), "expected first argument to DBRef to be of type string"},
      {"DBPointer(5, 1)", Value(), "expected first argument to DBPointer to be of type string"},
      {"DBPointer('a', 1)", Value(),
       "expected second argument to DBPointer to be of type ObjectId, but ended up being int"},
      {"DBPointer('a')", Value(), "expected 2 arguments to DBPointer constructor, but 1 received"},
  };
  for (const auto& c : cases) {
    std::map<std::string, Value> m;
    base::Error err = Unmarshal("{v: " + c.text + "}", &m);
    EXPECT_EQ(err.Text(), c.err) << c.text;
    // After any other error the slot is not compared, so want plays no part in those cases.
    if (!err || err.As<UnmarshalTypeError>()) {
      EXPECT_EQ(m["v"], c.want) << c.text;
    }
  }
}

// The whole text is checked before anything is stored, so the trailing comma near the end also
// keeps the earlier, valid mode from being written.
TEST(DecodeTyped, SyntaxErrorLeavesTargetUntouched) {
  ReadPref rp;
  rp.Mode = "before";
  base::Error err = Unmarshal("{mode: 'after', tags: {a: 1,}}", &rp);
  ASSERT_NE(err.As<SyntaxError>(), nullptr);
  EXPECT_EQ(rp.Mode, "before");
  EXPECT_TRUE(rp.Tags.empty());
}

TEST(DecodeTyped, NullTarget) {
  ReadPref* none = nullptr;
  base::Error err = Unmarshal("{}", none);
  ASSERT_NE(err.As<InvalidUnmarshalError>(), nullptr);
  EXPECT_EQ(err.As<InvalidUnmarshalError>()->Type, "*json.ReadPref");
  EXPECT_NE(Unmarshal("{", none).As<SyntaxError>(), nullptr);  // the text is checked first
}

}  // namespace
}  // namespace common::json
