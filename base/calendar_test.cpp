/*
 * Checks the conversions between day counts and dates against fixed pairs in both directions, then
 * against each other over runs of consecutive days. The last test covers validity alone, around
 * leap days and out-of-range months and days.
 */
#include "base/calendar.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

TEST(CalendarTest, KnownDates) {
  constexpr int64_t kMsPerDay = 86400000;
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max();
  // Division truncates toward zero, so the table subtracts 1 to reach the day that holds kMinMs:
  // about -106751991167.3 truncates to -106751991167, and the day is -106751991168.
  constexpr int64_t kMinMs = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t days;
    CivilDate date;
  } cases[] = {
      {0, {1970, 1, 1}},
      {-1, {1969, 12, 31}},
      {11016, {2000, 2, 29}},  // a leap day in a year divisible by 400
      {11017, {2000, 3, 1}},
      {-25508, {1900, 3, 1}},  // 1900 has no 29 February
      {-719468, {0, 3, 1}},
      {-719469, {0, 2, 29}},  // year 0 (1 BC) is a leap year
      {-719529, {-1, 12, 31}},
      // The ends of 64-bit milliseconds since 1970.
      {kMaxMs / kMsPerDay, {292278994, 8, 17}},
      {kMinMs / kMsPerDay - 1, {-292275055, 5, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(CivilFromDays(c.days), c.date);
    EXPECT_EQ(DaysFromCivil(c.date.year, c.date.month, c.date.day), c.days);
    EXPECT_TRUE(IsValidDate(c.date.year, c.date.month, c.date.day));
  }
}

// Consecutive days across eras and far from 1970: each next date is the day
// after, and the conversion back gives the count again.
TEST(CalendarTest, WalksDayByDayAndBack) {
  // The run from -800 crosses day 0 and the one from 146097 * 3 - 500 crosses day 438291, both
  // edges of a 400-year era counted from 1970.
  for (int64_t start : {int64_t{-1000000000}, int64_t{-800}, int64_t{146097 * 3 - 500}, int64_t{90000000000}}) {
    CivilDate prev = CivilFromDays(start - 1);
    for (int64_t d = start; d < start + 1500; ++d) {
      CivilDate cur = CivilFromDays(d);
      ASSERT_EQ(DaysFromCivil(cur.year, cur.month, cur.day), d);
      bool next_day = cur.year == prev.year && cur.month == prev.month && cur.day == prev.day + 1;
      // A month may end only where the following day is invalid: 28 February to 1 March passes in
      // 2023 but not in 2024.
      bool next_month = cur.year == prev.year && cur.month == prev.month + 1 && cur.day == 1 &&
                        !IsValidDate(prev.year, prev.month, prev.day + 1);
      bool next_year =
          cur.year == prev.year + 1 && cur.month == 1 && cur.day == 1 && prev.month == 12 && prev.day == 31;
      ASSERT_TRUE(next_day || next_month || next_year) << d;
      prev = cur;
    }
  }
}

// The day 256 + 1 would turn into a valid 1 if it were narrowed to eight bits before the range
// check.
TEST(CalendarTest, ValidDates) {
  struct Case {
    int64_t year;
    unsigned month, day;
    bool valid;
  } cases[] = {
      {2023, 2, 28, true},       {2023, 2, 29, false},  {2024, 2, 29, true},    {1900, 2, 29, false},
      {2000, 2, 29, true},       {2400, 2, 29, true},   {-4, 2, 29, true},      {2023, 4, 31, false},
      {2023, 12, 31, true},      {2023, 13, 1, false},  {2023, 0, 1, false},    {2023, 1, 0, false},
      {2023, 1, 256 + 1, false}, {100000, 2, 29, true}, {100100, 2, 29, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidDate(c.year, c.month, c.day), c.valid) << c.year << "-" << c.month << "-" << c.day;
  }
}

}  // namespace
}  // namespace base
