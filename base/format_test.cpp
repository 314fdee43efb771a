/*
 * Pins the exact text that Sprintf gives for verbs, flags, containers, errors and argument counts
 * that do not match the format. Each test fills a table of cases and compares them in one loop.
 * Two small types go through the same calls to cover the ways a type can supply its own text: a
 * String() method, or a GoFormat that sees the whole spec.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

// String() calls Sprintf again while the outer call is still formatting; this works because each
// call builds its own string.
struct Point {
  int x, y;
  static constexpr std::string_view kTypeName = "geo.Point";
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

// Has no String(), so both forms must come from GoFormat, which picks the long one by the sharp
// flag of %#v.
struct Detailed {
  static constexpr std::string_view kTypeName = "x.Detailed";
  void GoFormat(std::string& out, const FormatSpec& spec) const { out += spec.sharp ? "x.Detailed{A:1}" : "{1}"; }
};

TEST(SprintfTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%v %v %v", 42, -7, true), "42 -7 true"},
      {Sprintf("%d|%5d|%-5d|%05d", 12, 12, 12, -12), "12|   12|12   |-0012"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%s and %v", "text", std::string("more")), "text and more"},
      {Sprintf("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
      {Sprintf("%q", "héllo\xff"), "\"héllo\\xff\""},
      {Sprintf("%c%c", 'a', 0x263A), "a☺"},
      {Sprintf("illegal character '%c' found in '%v'", '/', "a/b"), "illegal character '/' found in 'a/b'"},
      {Sprintf("%2.1f%%", 5.0), "5.0%"},
      {Sprintf("%2.1f%%", 100.0), "100.0%"},
      {Sprintf("%T %T %T %T", 1, int64_t{1}, 1.5, "s"), "int int64 float64 string"},
      {Sprintf("%v %T", Point{1, 2}, Point{1, 2}), "(1,2) geo.Point"},
      {Sprintf("%v %#v", Detailed{}, Detailed{}), "{1} x.Detailed{A:1}"},
      {Sprintf("%#v", "q"), "\"q\""},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", std::optional<int>{}), "<nil>"},
      {Sprintf("%v", Error{}), "<nil>"},
      {Sprintf("%v", NewError("boom")), "boom"},
      {Sprintf("%d", "s"), "%!d(string=s)"},
      {Sprintf("%v %v"), "%!v(MISSING) %!v(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%v", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%v", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The rows sit on both sides of the switch to exponent form: 123456 stays plain and 1234567 does
// not, 0.0001 stays plain and 1e-05 does not. 3.0000000000000004 is the next double after 3, so
// dropping a digit would read back as another value.
TEST(SprintfTest, FloatDefaultFormIsShortestWithGoExponentRule) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {100, "100"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {3.0000000000000004, "3.0000000000000004"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // The wanted text is added to the message because every row fails at this same line.
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.v), c.want) << c.want;
}

}  // namespace
}  // namespace base
