/*
 * Runs filters and sort specs on documents held in memory, with no server or connection. Filters
 * are table rows: each goes through Matcher::Parse and then Matches on one shared document, while
 * a second table holds filters that Parse must refuse with an exact message and code 2. For sorts,
 * ParseSort builds the spec and only the sign of CompareForSort is checked.
 */
#include "testserver/matcher.h"

#include <gtest/gtest.h>

namespace testserver {
namespace {

// Op("$gt", 4) gives { $gt: 4 }, the condition for one field. It holds a single operator, so a row
// with two writes its document out.
bson::D Op(const char* op, bson::Value v) { return bson::D{{op, std::move(v)}}; }

TEST(Matcher, Table) {
  // Every row matches against this document, so a changed field can flip several of them. The
  // fields missing, q and sub.q must stay absent for the null, $ne and $exists rows.
  const bson::D doc{{"_id", 1},
                    {"n", 5},
                    {"s", "abc"},
                    {"sub", bson::D{{"x", 2.0}, {"deep", bson::D{{"y", "z"}}}}},
                    {"arr", bson::A{1, 7, bson::D{{"k", "v"}}}},
                    {"nul", bson::Null{}}};
  struct Case {
    const char* name;
    bson::D filter;
    bool want;
  };
  // Number width is ignored but kind is not: n is 5, so 5.0 matches and "5" does not. An array
  // matches through a single element, as 7 does for $gt 6. Two operators must both hold: 5 > 1
  // passes, 5 < 5 fails.
  const Case cases[] = {
      {"empty", {}, true},
      {"eq top", {{"n", 5}}, true},
      {"eq other width", {{"n", 5.0}}, true},
      {"eq miss", {{"n", 6}}, false},
      {"eq kind differs", {{"n", "5"}}, false},
      {"dotted", {{"sub.x", 2}}, true},
      {"dotted deep", {{"sub.deep.y", "z"}}, true},
      {"dotted miss", {{"sub.deep.y", "q"}}, false},
      {"array element", {{"arr", 7}}, true},
      {"array doc element", {{"arr.k", "v"}}, true},
      {"whole document", {{"sub", bson::D{{"x", 2}, {"deep", bson::D{{"y", "z"}}}}}}, true},
      {"null matches missing", {{"missing", bson::Null{}}}, true},
      {"null matches null", {{"nul", bson::Null{}}}, true},
      {"$eq", {{"s", Op("$eq", "abc")}}, true},
      {"$gt", {{"n", Op("$gt", 4)}}, true},
      {"$gt equal", {{"n", Op("$gt", 5)}}, false},
      {"$gte", {{"n", Op("$gte", 5)}}, true},
      {"$lt", {{"n", Op("$lt", 5.5)}}, true},
      {"$lte", {{"n", Op("$lte", 4)}}, false},
      {"range across kinds never matches", {{"n", Op("$lt", "zzz")}}, false},
      {"string range", {{"s", Op("$gt", "abb")}}, true},
      {"$gt on array element", {{"arr", Op("$gt", 6)}}, true},
      {"two operators", {{"n", bson::D{{"$gt", 1}, {"$lt", 5}}}}, false},
      {"$ne", {{"n", Op("$ne", 4)}}, true},
      {"$ne equal", {{"n", Op("$ne", 5)}}, false},
      {"$ne missing", {{"missing", Op("$ne", 1)}}, true},
      {"$in", {{"n", Op("$in", bson::A{1, 5})}}, true},
      {"$in miss", {{"n", Op("$in", bson::A{1, 2})}}, false},
      {"$in null matches missing", {{"missing", Op("$in", bson::A{bson::Null{}})}}, true},
      {"$nin", {{"n", Op("$nin", bson::A{1, 2})}}, true},
      {"$nin hit", {{"n", Op("$nin", bson::A{5})}}, false},
      {"$exists true", {{"sub.x", Op("$exists", true)}}, true},
      {"$exists false", {{"sub.q", Op("$exists", false)}}, true},
      {"$exists on null", {{"nul", Op("$exists", 1)}}, true},
      {"$exists missing", {{"q", Op("$exists", true)}}, false},
      {"$and", {{"$and", bson::A{bson::D{{"n", 5}}, bson::D{{"s", "abc"}}}}}, true},
      {"$and one fails", {{"$and", bson::A{bson::D{{"n", 5}}, bson::D{{"s", "x"}}}}}, false},
      {"$or", {{"$or", bson::A{bson::D{{"n", 1}}, bson::D{{"s", "abc"}}}}}, true},
      {"$or none", {{"$or", bson::A{bson::D{{"n", 1}}, bson::D{{"s", "x"}}}}}, false},
      {"implicit and", {{"n", 5}, {"s", "x"}}, false},
  };
  for (const auto& c : cases) {
    auto m = Matcher::Parse(c.filter);
    // Ends the whole test on a parse error, because m holds no Matcher to call; a wrong match
    // result below only marks its own row.
    ASSERT_TRUE(m) << c.name << ": " << m.error().msg;
    EXPECT_EQ(m->Matches(doc), c.want) << c.name;
  }
}

TEST(Matcher, RefusesUnknownOperatorsAndBadArguments) {
  struct Case {
    bson::D filter;
    const char* msg;
  };
  const Case cases[] = {
      {{{"a", Op("$foo", 1)}}, "unknown operator: $foo"},
      {{{"$where", "x"}}, "unknown top level operator: $where"},
      {{{"a", Op("$in", 1)}}, "$in needs an array"},
      {{{"$or", 1}}, "$or must be an array"},
      {{{"$and", bson::A{1}}}, "$or/$and/$nor entries need to be full objects"},
  };
  for (const auto& c : cases) {
    auto m = Matcher::Parse(c.filter);
    ASSERT_FALSE(m) << c.msg;
    EXPECT_EQ(m.error().msg, c.msg);
    EXPECT_EQ(m.error().code, 2);
  }
}

TEST(Sort, FieldsDirectionsAndNatural) {
  auto spec = ParseSort({{"a", 1}, {"b", -1}});
  ASSERT_TRUE(spec);
  // x and y tie on a, so b decides, and its -1 turns 1 before 2 around. z has no b, which alone
  // would put it after x, so a negative result also shows that a is compared first.
  bson::D x{{"a", 1}, {"b", 1}}, y{{"a", 1}, {"b", 2}}, z{{"a", 0}};
  EXPECT_GT(CompareForSort(*spec, x, y), 0);  // b descending
  EXPECT_LT(CompareForSort(*spec, z, x), 0);
  // A missing field sorts as null, before numbers.
  EXPECT_LT(CompareForSort(*spec, bson::D{}, z), 0);

  auto natural = ParseSort({{"$natural", -1}});
  ASSERT_TRUE(natural);
  EXPECT_TRUE(natural->Natural());
  EXPECT_EQ(natural->NaturalDirection(), -1);
  EXPECT_FALSE(ParseSort({{"a", "up"}}));
  EXPECT_FALSE(ParseSort({{"a", 1}, {"$natural", 1}}));
}

}  // namespace
}  // namespace testserver
