/*
 * Reads the system clock and splits an instant into local calendar fields, leaving the zone lookup
 * to BreakDownLocal.
 */
#include "platform/clock/local_time.h"

#include <chrono>
#include <ctime>

#include "base/calendar.h"

namespace platform {

bool BreakDownLocal(std::time_t t, std::tm* out);  // per platform

WallTime Now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // Floor keeps the nanoseconds non-negative before 1970: -0.25 s becomes second -1 plus 750000000
  // ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return {static_cast<int64_t>(secs.count()), static_cast<int32_t>(ns.count())};
}

LocalTime ToLocal(WallTime t) {
  std::tm tm{};
  if (!BreakDownLocal(static_cast<std::time_t>(t.seconds), &tm)) {
    // On failure the fields become midnight, 1 January 1970; tm_year counts from 1900.
    tm = std::tm{};
    tm.tm_year = 70;
    tm.tm_mday = 1;
  }
  LocalTime lt{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.nanoseconds, 0};
  // The offset is what the local fields say minus the instant itself.
  int64_t local_secs =
      base::DaysFromCivil(lt.year, static_cast<unsigned>(lt.month), static_cast<unsigned>(lt.day)) * 86400 +
      lt.hour * 3600 + lt.minute * 60 + lt.second;
  // Local 01:00 on 1 January 1970 at instant 0 gives 3600, an hour east.
  lt.utc_offset_seconds = static_cast<int>(local_secs - t.seconds);
  return lt;
}

}  // namespace platform
