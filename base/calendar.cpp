#include "base/calendar.h"

#include <chrono>

namespace base {
namespace {

namespace chr = std::chrono;

constexpr int64_t kEraYears = 400;
constexpr int64_t kEraDays = 146097;  // days in 400 Gregorian years

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The year within 1970..2369 that has the same calendar as `year`, and the
// number of whole eras between them.
void SplitEra(int64_t year, int& in_era, int64_t& eras) {
  eras = FloorDiv(year - 1970, kEraYears);
  in_era = static_cast<int>(year - eras * kEraYears);
}

}  // namespace

CivilDate CivilFromDays(int64_t days) {
  int64_t eras = FloorDiv(days, kEraDays);
  chr::year_month_day ymd{chr::sys_days{chr::days{days - eras * kEraDays}}};
  return {static_cast<int>(ymd.year()) + eras * kEraYears, static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  int in_era;
  int64_t eras;
  SplitEra(year, in_era, eras);
  chr::sys_days d{chr::year{in_era} / chr::month{month} / chr::day{day}};
  return d.time_since_epoch().count() + eras * kEraDays;
}

bool IsValidDate(int64_t year, unsigned month, unsigned day) {
  // chrono's month and day hold small numbers only.
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  int in_era;
  int64_t eras;
  SplitEra(year, in_era, eras);
  return chr::year_month_day{chr::year{in_era}, chr::month{month}, chr::day{day}}.ok();
}

}  // namespace base
