/*
 * Pins down the helpers of util.h, largely with tables: a row pairs an input with its expected
 * result, and a loop runs the helper on it and compares the two. Values wrapped as extensions
 * stand in the same tables as plain ones, because the helpers must judge them by what they stand
 * for. The tests share no changing state, so they can run in any order.
 */
#include "common/util/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace common::util {
namespace {

// An extended JSON value as the codec hands it over: a wrapper that stands for
// a plain BSON value.
class FakeExtension : public bson::Extension {
 public:
  explicit FakeExtension(bson::Value v) : v_(std::move(v)) {}
  bson::Value ToBSON() const override { return v_; }
  // Failed conversions report this name, the wrapper's own, and not the type of the value inside:
  // a wrapped text gives "cannot convert json.Fake to int".
  std::string TypeName() const override { return "json.Fake"; }
  void GoFormat(std::string& out, const base::FormatSpec&) const override { out += "fake"; }
  bool Equals(const bson::Extension&) const override { return false; }

 private:
  bson::Value v_;
};

// The pointer is converted to a shared pointer to a const Extension, the exact type under which a
// Value holds extensions.
bson::Value Ext(bson::Value v) {
  return bson::Value(std::shared_ptr<const bson::Extension>(std::make_shared<FakeExtension>(v)));
}

TEST(ErrTerminated, IsOneSharedValueFoundThroughWrapping) {
  EXPECT_EQ(ErrTerminated().Text(), "received termination signal");
  EXPECT_TRUE(ErrTerminated().SameAs(ErrTerminated()));
  // Two ways of wrapping are stacked here, an error formatted into a message and an outer text put
  // before it; the search has to see through both.
  base::Error wrapped = base::Wrap("outer", base::Errorf("reading: %v", ErrTerminated()));
  EXPECT_TRUE(base::Is(wrapped, ErrTerminated()));
  // Equal text is not enough: a reader that made its own error with these words would not be
  // recognised as interrupted.
  EXPECT_FALSE(base::Is(base::NewError("received termination signal"), ErrTerminated()));
}

TEST(IsTruthy, Table) {
  struct Case {
    const char* name;
    bson::Value value;
    bool truthy;
  };
  // The int64 row has 2^40, whose low 32 bits are all zero, so narrowing it before the test would
  // wrongly give false. A zero date is false, but a zero timestamp counts as a record and is true.
  const Case cases[] = {
      {"null (absent)", bson::Value(), false},
      {"undefined", bson::Value(bson::Undefined{}), false},
      {"empty text", bson::Value(""), true},
      {"text false", bson::Value("false"), true},
      {"int32 0", bson::Value(0), false},
      {"int32 -1", bson::Value(-1), true},
      {"int64 0", bson::Value(int64_t{0}), false},
      {"int64 big", bson::Value(int64_t{1} << 40), true},
      {"double 0", bson::Value(0.0), false},
      {"double 0.5", bson::Value(0.5), true},
      {"false", bson::Value(false), false},
      {"true", bson::Value(true), true},
      {"empty array", bson::Value(bson::A{}), true},
      {"empty document", bson::Value(bson::D{}), true},
      {"empty map", bson::Value(bson::M{}), true},
      {"date at the epoch", bson::Value(bson::DateTime{0}), false},
      {"timestamp zero (a record)", bson::Value(bson::Timestamp{}), true},
      {"extended NumberInt(0)", Ext(bson::Value(0)), false},
      {"extended NumberLong(3)", Ext(bson::Value(int64_t{3})), true},
      {"extended undefined", Ext(bson::Value(bson::Undefined{})), false},
      {"extended empty text", Ext(bson::Value("")), true},
      {"null extension pointer", bson::Value(std::shared_ptr<const bson::Extension>()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTruthy(c.value), c.truthy) << c.name;
    EXPECT_EQ(IsFalsy(c.value), !c.truthy) << c.name;
  }
}

TEST(NumberConversion, NumbersKeepLowBitsOrLoseTheirFraction) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* name;
    bson::Value value;
    int32_t as_int;
    uint32_t as_uint32;
  };
  // 2^32+5 keeps only its low 32 bits, 5. 3000000000 fits uint32 but as an int becomes 3000000000
  // - 4294967296 = -1294967296. Doubles are clamped instead of wrapped: -2.9 is -2 as an int and 0
  // as a uint32, and NaN gives 0 for both.
  const Case cases[] = {
      {"int32 -1", bson::Value(-1), -1, 4294967295u},
      {"int32 7", bson::Value(7), 7, 7},
      {"int64 2^32+5", bson::Value((int64_t{1} << 32) + 5), 5, 5},
      {"int64 3000000000", bson::Value(int64_t{3000000000}), -1294967296, 3000000000u},
      {"double 2.9", bson::Value(2.9), 2, 2},
      {"double -2.9", bson::Value(-2.9), -2, 0},
      {"double 1e20", bson::Value(1e20), kMax, 4294967295u},
      {"double -1e20", bson::Value(-1e20), kMin, 0},
      {"double NaN", bson::Value(std::nan("")), 0, 0},
      {"extended NumberLong(-1)", Ext(bson::Value(int64_t{-1})), -1, 4294967295u},
      {"extended NumberFloat(3.5)", Ext(bson::Value(3.5)), 3, 3},
  };
  for (const auto& c : cases) {
    auto i = ToInt(c.value);
    // ASSERT leaves the test on failure, so the result is not dereferenced when it holds an error.
    ASSERT_TRUE(i.has_value()) << c.name << ": " << i.error().Text();
    EXPECT_EQ(*i, c.as_int) << c.name;
    auto u = ToUInt32(c.value);
    ASSERT_TRUE(u.has_value()) << c.name << ": " << u.error().Text();
    EXPECT_EQ(*u, c.as_uint32) << c.name;
  }
}

TEST(NumberConversion, OtherKindsFailNamingTheTypes) {
  struct Case {
    bson::Value value;
    const char* to_int;
    const char* to_uint32;
  };
  // Text is not parsed even when it holds digits, and booleans are refused although IsTruthy
  // accepts them. The target is called "int" although the result type is int32_t.
  const Case cases[] = {
      {bson::Value(), "cannot convert nil value", "cannot convert nil value"},
      {bson::Value("12"), "cannot convert string to int", "cannot convert string to uint32"},
      {bson::Value(true), "cannot convert bool to int", "cannot convert bool to uint32"},
      {bson::Value(bson::D{}), "cannot convert bson.D to int", "cannot convert bson.D to uint32"},
      {bson::Value(bson::A{}), "cannot convert []interface {} to int", "cannot convert []interface {} to uint32"},
      {Ext(bson::Value("x")), "cannot convert json.Fake to int", "cannot convert json.Fake to uint32"},
  };
  for (const auto& c : cases) {
    auto i = ToInt(c.value);
    ASSERT_FALSE(i.has_value()) << c.to_int;
    EXPECT_EQ(i.error().Text(), c.to_int);
    auto u = ToUInt32(c.value);
    ASSERT_FALSE(u.has_value()) << c.to_uint32;
    EXPECT_EQ(u.error().Text(), c.to_uint32);
  }
}

TEST(ToUniversalPath, ReplacesEverySlash) {
  EXPECT_EQ(ToUniversalPath("dump/db/coll.bson", '\\'), "dump\\db\\coll.bson");
  // Neighbouring separators are not merged and a trailing one stays.
  EXPECT_EQ(ToUniversalPath("/a//b/", '\\'), "\\a\\\\b\\");
  EXPECT_EQ(ToUniversalPath("dump/db", '/'), "dump/db");
  EXPECT_EQ(ToUniversalPath("a/b"), std::string("a") + kPathSeparator + "b");
}

TEST(ParseConnectionString, SplitsSetNameAndHosts) {
  struct Case {
    const char* text;
    std::vector<std::string> hosts;
    const char* set;
  };
  // Only the first '/' ends the set name, so "rs/a/b" leaves the host "a/b". Hosts are neither
  // trimmed nor dropped when empty, and an empty text still gives one empty host, not an empty
  // list.
  const Case cases[] = {
      {"a:1,b:2", {"a:1", "b:2"}, ""}, {"rs/a,b", {"a", "b"}, "rs"},  {"rs/", {""}, "rs"}, {"rs/a/b", {"a/b"}, "rs"},
      {"a,,b", {"a", "", "b"}, ""},    {" a , b", {" a ", " b"}, ""}, {"", {""}, ""},
  };
  for (const auto& c : cases) {
    auto [hosts, set] = ParseConnectionString(c.text);
    EXPECT_EQ(hosts, c.hosts) << c.text;
    EXPECT_EQ(set, c.set) << c.text;
  }
}

TEST(CreateConnectionAddrs, Table) {
  const std::string local(kLoopbackHost);
  struct Case {
    const char* host;
    const char* port;
    std::vector<std::string> addrs;
  };
  // The set name does not reach the addresses. The default port is added only when the host is
  // empty: "rs/a,b" without a port stays "a" and "b".
  const Case cases[] = {
      {"", "", {local + ":27017"}}, {"", "5000", {local + ":5000"}}, {"rs/a,b", "5000", {"a:5000", "b:5000"}},
      {"rs/a,b", "", {"a", "b"}},   {"a:1", "2", {"a:1:2"}},         {"a,,b", "", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateConnectionAddrs(c.host, c.port), c.addrs) << c.host << " / " << c.port;
  }
}

TEST(ValidateDBName, LengthThenCharactersInListOrder) {
  using namespace std::string_literals;
  struct Case {
    // A std::string rather than a C string, so that a name can hold a NUL byte and go on after it.
    std::string name;
    std::string error;  // empty: valid
  };
  // The character reported is the first in the list of forbidden ones, not the first in the name:
  // "$ x" complains about the blank and "a$b.c" about the dot, though '$' comes earlier in both.
  const Case cases[] = {
      {"", ""},
      {"test", ""},
      {std::string(63, 'a'), ""},
      {std::string(64, 'a'), "db name '" + std::string(64, 'a') + "' is longer than 63 characters"},
      // The length is checked before the characters.
      {std::string(63, 'a') + "$", "db name '" + std::string(63, 'a') + "$' is longer than 63 characters"},
      {"a$b.c", "illegal character '.' found in 'a$b.c'"},
      {"a/b", "illegal character '/' found in 'a/b'"},
      {"a\\b", "illegal character '\\' found in 'a\\b'"},
      {"a b", "illegal character ' ' found in 'a b'"},
      {"a\"b", "illegal character '\"' found in 'a\"b'"},
      {"a\0b"s, "illegal character '\0' found in 'a\0b'"s},
      {"a$", "illegal character '$' found in 'a$'"},
      {"$ x", "illegal character ' ' found in '$ x'"},
  };
  for (const auto& c : cases) {
    base::Error err = ValidateDBName(c.name);
    EXPECT_EQ(err.Text(), c.error) << c.name;
  }
}

TEST(ValidateCollectionGrammar, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string error;
  };
  // There is no length limit here, and dots, blanks and slashes pass. '$' is looked for before
  // NUL, so "a\0$" reports the '$' that stands behind the NUL.
  const Case cases[] = {
      {"", "collection name cannot be an empty string"},
      {"system.indexes", ""},
      {std::string(200, 'c'), ""},
      {"a b/c", ""},
      {"a\0$"s, "illegal character '$' found in 'a\0$'"s},
      {"a\0b"s, "illegal character '\0' found in 'a\0b'"s},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateCollectionGrammar(c.name).Text(), c.error) << c.name;
}

TEST(StringSliceContains, WholeEntriesOnly) {
  EXPECT_TRUE(StringSliceContains({"a", "bc"}, "bc"));
  EXPECT_FALSE(StringSliceContains({"a", "bc"}, "b"));
  // An empty text gets no special treatment: it is found only if the list holds an empty entry.
  EXPECT_FALSE(StringSliceContains({}, ""));
  EXPECT_TRUE(StringSliceContains({""}, ""));
}

}  // namespace
}  // namespace common::util
