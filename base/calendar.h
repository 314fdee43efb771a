// Calendar arithmetic on the proleptic Gregorian calendar: days since
// 1970-01-01 to a date and back, over the whole range of 64-bit day counts.
// std::chrono's calendar does the work; its years stop at +-32767, and since
// the calendar repeats every 400 years, whole 400-year eras carry it further.
#pragma once

#include <cstdint>

namespace base {

struct CivilDate {
  int64_t year;    // 0 is 1 BC, -1 is 2 BC
  unsigned month;  // 1-12
  unsigned day;    // 1-31
  bool operator==(const CivilDate&) const = default;
};

// The date `days` days after 1970-01-01 (before it when negative).
CivilDate CivilFromDays(int64_t days);

// Days since 1970-01-01 of a valid date (see IsValidDate); years within
// +-2^54 (far beyond any time stamp).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);

// Whether the month (1-12) has that day in that year (29 February only in
// leap years).
bool IsValidDate(int64_t year, unsigned month, unsigned day);

}  // namespace base
