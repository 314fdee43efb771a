/*
 * Checks the dynamic value and its companion types: object id parsing, equality, element kinds,
 * text forms and key lookup. Three tests are table-driven, pairing an input with its expected kind
 * or text and comparing them in one loop. Documents are written as nested brace lists that rely on
 * Value's implicit constructors, so the C++ type of each literal decides the kind stored.
 */
#include "platform/bson/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/format.h"

namespace bson {
namespace {

// FromHex returns an optional, so the dereference relies on these 24 digits being valid. Their
// upper-case letters let the round trip show that Hex prints lower case.
ObjectId Id() { return *ObjectId::FromHex("5F1E2D3C4B5A69788796A5B4"); }

TEST(ObjectId, HexRoundTripAndRejects) {
  ObjectId id = Id();
  EXPECT_EQ(id.bytes[0], 0x5F);
  EXPECT_EQ(id.bytes[11], 0xB4);
  EXPECT_EQ(id.Hex(), "5f1e2d3c4b5a69788796a5b4");
  EXPECT_EQ(ObjectId::FromHex(id.Hex()), id);
  EXPECT_EQ(id.Seconds(), 0x5F1E2D3C);
  // Empty, 23 digits, 25 digits, then two of the right length that fail on a single character: a
  // trailing g and a leading space.
  for (const char* bad : {"", "5f1e2d3c4b5a69788796a5b", "5f1e2d3c4b5a69788796a5b4a", "5f1e2d3c4b5a69788796a5bg",
                          " f1e2d3c4b5a69788796a5b4"}) {
    EXPECT_FALSE(ObjectId::FromHex(bad)) << bad;
  }
}

TEST(Value, EqualityKeepsKindsApart) {
  // The argument's width picks the constructor: int is stored as int32 and int64_t as int64, and
  // equal numbers of different kinds stay unequal.
  EXPECT_NE(Value(1), Value(int64_t{1}));
  EXPECT_NE(Value(1), Value(1.0));
  // Plain double comparison says NaN differs from itself; Value treats two NaNs as equal.
  EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()), Value(std::nan("")));
  EXPECT_NE(Value(D{{"a", 1}, {"b", 2}}), Value(D{{"b", 2}, {"a", 1}}));
  EXPECT_NE(Value(D{{"a", 1}}), Value(M{{"a", 1}}));
  // A null scope equals an empty document, but not one with an element.
  EXPECT_EQ(Value(CodeWithScope{"c", nullptr}), Value(CodeWithScope{"c", std::make_shared<const D>()}));
  EXPECT_NE(Value(CodeWithScope{"c", nullptr}), Value(CodeWithScope{"c", std::make_shared<const D>(D{{"x", 1}})}));
  EXPECT_EQ(Value("s"), Value(std::string("s")));
  EXPECT_NE(Value("s"), Value(Symbol{"s"}));
}

TEST(Value, KindOfEveryAlternative) {
  struct Case {
    Value v;
    Kind kind;
  };
  // The last rows pin the integer rule: short fits int32, while uint32_t goes to int64 because
  // values above 2147483647 would not fit int32.
  std::vector<Case> cases = {
      {Null{}, Kind::kNull},
      {1.5, Kind::kDouble},
      {"s", Kind::kString},
      {D{}, Kind::kDocument},
      {A{}, Kind::kArray},
      {Binary{}, Kind::kBinary},
      {Undefined{}, Kind::kUndefined},
      {Id(), Kind::kObjectId},
      {true, Kind::kBool},
      {DateTime{}, Kind::kDateTime},
      {Regex{}, Kind::kRegex},
      {DBPointer{}, Kind::kDBPointer},
      {JavaScript{}, Kind::kJavaScript},
      {Symbol{}, Kind::kSymbol},
      {CodeWithScope{}, Kind::kCodeWithScope},
      {int32_t{1}, Kind::kInt32},
      {Timestamp{}, Kind::kTimestamp},
      {int64_t{1}, Kind::kInt64},
      {Decimal128{}, Kind::kDecimal128},
      {MinKey{}, Kind::kMinKey},
      {MaxKey{}, Kind::kMaxKey},
      {M{}, Kind::kDocument},
      {RawDoc{}, Kind::kDocument},
      {short{1}, Kind::kInt32},
      {uint32_t{1}, Kind::kInt64},
      {int64_t{1} << 40, Kind::kInt64},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.kind(), c.kind) << c.v.TypeName();
}

TEST(Value, GoFormatOfDocuments) {
  D doc{{"create", "c"},     {"size", int64_t{4096}}, {"capped", true}, {"idx", D{{"a", 1}, {"b", -1.5}}},
        {"list", A{1, "x"}}, {"none", Null{}}};
  EXPECT_EQ(base::Sprintf("%v", doc),
            "[{create c} {size 4096} {capped true} {idx [{a 1} {b -1.5}]} {list [1 x]} {none <nil>}]");
  EXPECT_EQ(base::Sprintf("%v", Value(doc)), base::Sprintf("%v", doc));
  M m{{"b", 2}, {"a", M{{"z", "y"}}}};
  EXPECT_EQ(base::Sprintf("%v", Value(m)), "map[a:map[z:y] b:2]");
  // The detailed form writes int64 as int64(2) but leaves int32 as a bare 1, so the two can be
  // told apart.
  EXPECT_EQ(base::Sprintf("%#v", Value(D{{"a", 1}, {"b", int64_t{2}}, {"c", "s"}})),
            "bson.D{bson.Elem{Key:\"a\", Value:1}, bson.Elem{Key:\"b\", Value:int64(2)}, "
            "bson.Elem{Key:\"c\", Value:\"s\"}}");
  EXPECT_EQ(base::Sprintf("%#v", Value(M{{"k", A{1}}})), "bson.M{\"k\":[]interface {}{1}}");
}

TEST(Value, GoFormatOfScalars) {
  struct Case {
    Value v;
    const char* text;
  };
  // A date of -1 ms lands in the last second of 1969 with fraction .999, not a negative one.
  // JavaScript without a scope still prints two parts, with nil in the scope's place.
  std::vector<Case> cases = {
      {Id(), "ObjectIdHex(\"5f1e2d3c4b5a69788796a5b4\")"},
      {DateTime{0}, "1970-01-01 00:00:00 +0000 UTC"},
      {DateTime{1500000000120}, "2017-07-14 02:40:00.12 +0000 UTC"},
      {DateTime{-1}, "1969-12-31 23:59:59.999 +0000 UTC"},
      {DateTime{-62135596800000}, "0001-01-01 00:00:00 +0000 UTC"},
      {Binary{4, "\x01\x02"}, "{4 [1 2]}"},
      {Timestamp{1700000000, 3}, "{1700000000 3}"},
      {Regex{"^a", "i"}, "{^a i}"},
      {Symbol{"sym"}, "sym"},
      {JavaScript{"f()"}, "{f() <nil>}"},
      {CodeWithScope{"f()", std::make_shared<const D>(D{{"x", 1}})}, "{f() [{x 1}]}"},
      {MinKey{}, "MinKey"},
      {MaxKey{}, "MaxKey"},
      {Undefined{}, "undefined"},
      {1e21, "1e+21"},
      {5.0, "5"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::Sprintf("%v", c.v), c.text) << c.v.TypeName();
}

TEST(Value, DebugStringShowsKindsApart) {
  D doc{{"i", 5},
        {"l", int64_t{5}},
        {"d", 5.0},
        {"f", 0.25},
        {"s", "5"},
        {"id", Id()},
        {"when", DateTime{-1}},
        {"re", Regex{"a", "i"}},
        {"b", Binary{0, "\x01\xAB"}},
        {"ts", Timestamp{1, 2}},
        {"n", Null{}},
        {"arr", A{1, M{{"k", true}}}}};
  EXPECT_EQ(DebugString(doc),
            "{\"i\": 5, \"l\": NumberLong(5), \"d\": 5.0, \"f\": 0.25, \"s\": \"5\", "
            "\"id\": ObjectId(\"5f1e2d3c4b5a69788796a5b4\"), \"when\": Date(-1), \"re\": /a/i, "
            "\"b\": BinData(0, \"01ab\"), \"ts\": Timestamp(1, 2), \"n\": null, "
            "\"arr\": [1, {\"k\": true}]}");
}

TEST(Decimal128, TextForms) {
  struct Case {
    uint64_t high, low;
    const char* text;
  };
  // Exponent bits sit at bit 49 of the high word, biased by 6176.
  auto exp = [](int e) { return static_cast<uint64_t>(e + 6176) << 49; };
  const uint64_t neg = 1ULL << 63;
  // 1234 at exponent -6 has its leading digit at 10^-3 and stays plain; at -10 that digit is at
  // 10^-7 and the form turns scientific. 100 at -2 keeps its zeros as -1.00. The largest finite
  // row has exponent 6111, and its 34 digits put the leading one at 10^6144.
  std::vector<Case> cases = {
      {exp(0), 0, "0"},
      {exp(0), 1, "1"},
      {neg | exp(-2), 100, "-1.00"},
      {exp(3), 1, "1E+3"},
      {exp(-6), 1234, "0.001234"},
      {exp(-10), 1234, "1.234E-7"},
      {exp(-1), 15, "1.5"},
      {exp(-3), 0, "0.000"},
      {exp(-6176), 0, "0E-6176"},
      {0x5FFFED09BEAD87C0ULL, 0x378D8E63FFFFFFFFULL, "9.999999999999999999999999999999999E+6144"},
      {exp(0) | 0x0001ED09BEAD87C0ULL, 0x378D8E6400000000ULL, "0"},  // above 10^34 - 1: zero
      {0x7C00000000000000ULL, 0, "NaN"},
      {0x7800000000000000ULL, 0, "Infinity"},
      {0xF800000000000000ULL, 0, "-Infinity"},
  };
  // The cases list high before low, but Decimal128 declares low first, hence the swap.
  for (const Case& c : cases) EXPECT_EQ((Decimal128{c.low, c.high}.String()), c.text) << c.text;
}

TEST(Value, LookupFindsTheFirstDuplicate) {
  D doc{{"name", "first"}, {"name", "second"}};
  ASSERT_NE(Lookup(doc, "name"), nullptr);
  EXPECT_EQ(*Lookup(doc, "name"), Value("first"));
  EXPECT_EQ(Lookup(doc, "Name"), nullptr);
  EXPECT_EQ(Lookup(D{}, "name"), nullptr);
  *Lookup(doc, "name") = 5;
  // The write went through the returned pointer into doc itself and replaced a string with an
  // int32.
  EXPECT_EQ(doc[0].value, Value(5));
}

}  // namespace
}  // namespace bson
