// Local time of day with the zone offset in force at that instant.
#pragma once

#include <cstdint>

namespace platform {

struct LocalTime {
  int year, month, day;  // month 1-12
  int hour, minute, second;
  int nanosecond;
  int utc_offset_seconds;  // east of UTC is positive
};

// The wall clock now, in seconds and nanoseconds since 1970 UTC.
struct WallTime {
  int64_t seconds;
  int32_t nanoseconds;
};
WallTime Now();

// Breaks an instant down in the machine's local zone.
LocalTime ToLocal(WallTime t);

}  // namespace platform
