/*
 * Checks FormatDate against fixed instants and exact error texts, and Time's conversion to
 * milliseconds. Accepted texts are compared by seconds and nanoseconds separately. Refused texts
 * fall into two tables, one for wrong shapes and one for fields out of range, because each group
 * has its own message.
 */
#include "common/util/date.h"

#include "base/format.h"

#include <gtest/gtest.h>

namespace common::util {
namespace {

// Seconds since 1970 of a few instants, for reference.
constexpr int64_t k140709Z = 1488722829;  // 2017-03-05T14:07:09Z
constexpr int64_t k1407Z = 1488722820;    // 2017-03-05T14:07:00Z
constexpr int64_t kHour = 3600;

TEST(FormatDate, AcceptedLayouts) {
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
  };
  // The expected seconds are the UTC constant minus the offset: +0100 takes off 3600 and -0530
  // adds 19800.
  const Case cases[] = {
      {"2017-03-05T14:07:09.123Z", k140709Z, 123000000},
      {"2017-03-05T14:07:09Z", k140709Z, 0},
      {"2017-03-05T14:07:09.5Z", k140709Z, 500000000},
      {"2017-03-05T14:07:09.12Z", k140709Z, 120000000},
      {"2017-03-05T14:07:09.123456789Z", k140709Z, 123456789},
      {"2017-03-05T14:07Z", k1407Z, 0},
      {"2017-03-05T14:07:09.123+0100", k140709Z - kHour, 123000000},
      {"2017-03-05T14:07:09+0100", k140709Z - kHour, 0},
      {"2017-03-05T14:07:09.1234-0530", k140709Z + 5 * kHour + 30 * 60, 123400000},
      {"2017-03-05T14:07+0100", k1407Z - kHour, 0},
      {"2017-03-05T14:07:09+01:00", k140709Z - kHour, 0},
      {"2017-03-05T14:07:09.123456+01:00", k140709Z - kHour, 123456000},
      {"2017-03-05T14:07:09-00:30", k140709Z + 30 * 60, 0},
      // Leap day, dates before 1970 and far beyond 2262 (64-bit nanoseconds would overflow).
      {"2016-02-29T00:00Z", 1456704000, 0},
      {"1969-12-31T23:59:59.999Z", -1, 999000000},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
      {"0000-01-01T00:00Z", -62167219200, 0},
      {"0001-01-01T00:00:00+00:00", -62135596800, 0},
  };
  for (const auto& c : cases) {
    auto t = FormatDate(c.text);
    // Ends the test on a refusal, since reading through t without a value is undefined.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
}

TEST(FormatDate, RefusedTexts) {
  // Each entry must miss all seven layouts, and the last of them by shape, or the message would
  // name a field instead.
  const char* const shapes[] = {
      "2017-03-05",                       // a date alone
      "2017-03-05 14:07:09Z",             // blank instead of T
      "2017-03-05T14:07:09",              // no zone
      "2017-03-05T14:07",                 // no zone
      "2017-03-05T14:07:09.123",          // no zone
      "2017-03-05T14:07:09.Z",            // a dot without digits
      "2017-03-05T14:07:09.1234567891Z",  // more than nine fraction digits
      "2017-03-05T14:07.123Z",            // a fraction needs seconds
      "2017-03-05T14:07:09+01",           // offset too short
      "2017-03-05T14:07+01:00",           // hh:mm offsets need seconds
      "2017-03-05T14:07:09.123+01:00x",   // trailing text
      "2017-3-05T14:07:09Z",              // fields have fixed widths
      "2017-03-05T14:07:09z",             // the letter itself
      "",
  };
  for (const char* text : shapes) {
    auto t = FormatDate(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error().Text(), base::Sprintf("cannot parse %q as a date: expected YYYY-MM-DDTHH:MM:SS, optionally "
                                              "with a fraction of a second, followed by Z or a zone offset such as "
                                              "+01:00",
                                              text));
  }
  struct Range {
    const char* text;
    const char* field;
  };
  // These texts have seconds followed by Z or an offset with a colon, so they fit the shape of the
  // last layout, whose result decides the message. Each has a single field just outside its range.
  const Range ranges[] = {
      {"2017-13-05T14:07:09Z", "month"},
      {"2017-00-05T14:07:09Z", "month"},
      {"2017-02-29T14:07:09Z", "day"},
      {"2017-04-31T14:07:09Z", "day"},
      {"2017-03-05T24:07:09Z", "hour"},
      {"2017-03-05T14:60:09Z", "minute"},
      {"2017-03-05T14:07:60Z", "second"},
      {"2017-03-05T14:07:09+24:00", "zone offset"},
      {"2017-03-05T14:07:09+01:60", "zone offset"},
  };
  for (const auto& r : ranges) {
    auto t = FormatDate(r.text);
    ASSERT_FALSE(t.has_value()) << r.text;
    EXPECT_EQ(t.error().Text(), base::Sprintf("cannot parse %q as a date: %v out of range", r.text, r.field));
  }
}

// nanos is never negative, so dropping the digits below a millisecond moves the instant back even
// before 1970.
TEST(Time, UnixMillisRoundsTowardThePast) {
  // 123999999 ns gives 123 ms; the remaining 999999 ns are dropped.
  EXPECT_EQ((Time{1488722829, 123999999}.UnixMillis()), 1488722829123);
  // One second before 1970 plus 999 ms: -1000 + 999 is -1.
  EXPECT_EQ((Time{-1, 999000000}.UnixMillis()), -1);
  EXPECT_EQ((Time{-1, 0}.UnixMillis()), -1000);
}

}  // namespace
}  // namespace common::util
