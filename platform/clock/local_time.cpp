#include "platform/clock/local_time.h"

#include <chrono>
#include <ctime>

namespace platform {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

bool BreakDownLocal(std::time_t t, std::tm* out);  // per platform

WallTime Now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return {static_cast<int64_t>(secs.count()), static_cast<int32_t>(ns.count())};
}

LocalTime ToLocal(WallTime t) {
  std::tm tm{};
  if (!BreakDownLocal(static_cast<std::time_t>(t.seconds), &tm)) {
    tm = std::tm{};
    tm.tm_year = 70;
    tm.tm_mday = 1;
  }
  LocalTime lt{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
               t.nanoseconds, 0};
  // The offset is what the local fields say minus the instant itself.
  int64_t local_secs = DaysFromCivil(lt.year, lt.month, lt.day) * 86400 + lt.hour * 3600 +
                       lt.minute * 60 + lt.second;
  lt.utc_offset_seconds = static_cast<int>(local_secs - t.seconds);
  return lt;
}

}  // namespace platform
