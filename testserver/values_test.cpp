/*
 * Checks ordering, equality keys, path search and shell text through the public functions of
 * values.h. The ordering test runs one ascending list against itself, while the others use small
 * literal values whose expected results can be worked out by hand.
 */
#include "testserver/values.h"

#include <gtest/gtest.h>

namespace testserver {
namespace {

// The list holds neighbours of the same rank as well as of different ranks, so it covers both the
// rank step and the rules within a rank. A new entry must go at its sorted place, strictly above
// the one before it.
TEST(Compare, OrdersKindsTheWayTheServerDoes) {
  // Each value sorts strictly before the next one.
  std::vector<bson::Value> ascending = {
      bson::MinKey{},
      bson::Null{},
      bson::Value(-1e300),
      bson::Value(int32_t{-5}),
      bson::Value(int64_t{3}),
      bson::Value(3.5),
      bson::Value("a"),
      bson::Value("b"),
      bson::Value(bson::D{{"a", 1}}),
      bson::Value(bson::D{{"a", 2}}),
      bson::Value(bson::A{1}),
      bson::Value(bson::Binary{0, "x"}),
      bson::Value(bson::ObjectId{}),
      bson::Value(false),
      bson::Value(true),
      bson::Value(bson::DateTime{-1}),
      bson::Value(bson::DateTime{0}),
      bson::Value(bson::Timestamp{1, 2}),
      bson::Value(bson::Regex{"a", ""}),
      bson::MaxKey{},
  };
  // Runs over all ordered pairs, so each comparison is also made with its operands swapped and
  // each value is compared with itself. Exactly -1, 0 or 1 is expected, not just the sign.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(ascending[i], ascending[j]), want) << i << " vs " << j;
    }
  }
}

TEST(Compare, NumbersCompareByValueAcrossWidths) {
  EXPECT_EQ(Compare(bson::Value(int32_t{1}), bson::Value(1.0)), 0);
  EXPECT_EQ(Compare(bson::Value(int64_t{1}), bson::Value(int32_t{1})), 0);
  // Beyond double precision the 64-bit integer still compares exactly.
  EXPECT_LT(Compare(bson::Value(int64_t{9007199254740992}), bson::Value(int64_t{9007199254740993})), 0);
  // Keys have to agree wherever Compare gives 0, and differ for a fraction, for text that looks
  // like the number, and for another field name.
  EXPECT_EQ(EqualityKey(bson::Value(int32_t{7})), EqualityKey(bson::Value(7.0)));
  EXPECT_EQ(EqualityKey(bson::Value(int64_t{7})), EqualityKey(bson::Value(int32_t{7})));
  EXPECT_NE(EqualityKey(bson::Value(7.5)), EqualityKey(bson::Value(int32_t{7})));
  EXPECT_NE(EqualityKey(bson::Value("7")), EqualityKey(bson::Value(int32_t{7})));
  // The widths differ inside a document here, which shows that nested values get their keys by the
  // same rule.
  EXPECT_EQ(EqualityKey(bson::Value(bson::D{{"a", 1}})), EqualityKey(bson::Value(bson::D{{"a", 1.0}})));
  EXPECT_NE(EqualityKey(bson::Value(bson::D{{"a", 1}})), EqualityKey(bson::Value(bson::D{{"b", 1}})));
}

TEST(ValuesAtPath, LooksIntoNestedDocumentsAndArrays) {
  bson::D doc{{"a", bson::D{{"b", 1}}},
              {"list", bson::A{bson::D{{"x", 1}}, bson::D{{"x", 2}}, 3}},
              {"tags", bson::A{"p", "q"}}};
  auto values = [&](std::string_view path) {
    std::vector<const bson::Value*> out;
    ValuesAtPath(doc, path, out);
    std::vector<bson::Value> copy;
    // Copies the values out from behind the pointers, so the checks below compare contents and not
    // addresses.
    for (auto* v : out) copy.push_back(*v);
    return copy;
  };
  EXPECT_EQ(values("a.b"), std::vector<bson::Value>{bson::Value(1)});
  // The third element, 3, is no document and adds nothing.
  EXPECT_EQ(values("list.x"), (std::vector<bson::Value>{bson::Value(1), bson::Value(2)}));
  // Index 1 selects { x: 2 }. The step is also tried as a field name in each document, but none
  // has a field "1".
  EXPECT_EQ(values("list.1.x"), std::vector<bson::Value>{bson::Value(2)});
  EXPECT_EQ(values("tags").size(), 3u);  // the array and its two elements
  EXPECT_TRUE(values("a.c").empty());
  // The path fails at its first step here, and at its last step in the line above.
  EXPECT_TRUE(values("missing.b").empty());
}

TEST(ShellText, QuotesValuesLikeServerMessages) {
  EXPECT_EQ(ShellText(bson::D{{"_id", 5}, {"s", "x\"y"}, {"d", 1.5}, {"n", bson::Null{}}}),
            R"({ _id: 5, s: "x\"y", d: 1.5, n: null })");
  auto oid = bson::ObjectId::FromHex("5f0c9d7e2a1b3c4d5e6f7a8b");
  // Stops the test before the dereference below if the hex text did not parse.
  ASSERT_TRUE(oid);
  EXPECT_EQ(ShellText(bson::Value(*oid)), "ObjectId('5f0c9d7e2a1b3c4d5e6f7a8b')");
  EXPECT_EQ(ShellText(bson::D{}), "{}");
  EXPECT_EQ(ShellText(bson::Value(bson::A{1, "a"})), R"([ 1, "a" ])");
}

}  // namespace
}  // namespace testserver
