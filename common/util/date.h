// The date texts the tools accept (ISODate values, dates in queries).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/error.h"

namespace common::util {

// An instant as seconds since 1970 UTC and nanoseconds within that second
// (always 0..999,999,999, also before 1970). Kept apart because 64-bit
// nanoseconds since 1970 overflow beyond the year 2262.
struct Time {
  int64_t seconds = 0;
  int32_t nanos = 0;

  // Milliseconds since 1970, rounded toward the past.
  int64_t UnixMillis() const { return seconds * 1000 + nanos / 1000000; }
  bool operator==(const Time&) const = default;
};

// Reads a date-time in the first of the accepted layouts that matches the whole
// text (YYYY-MM-DDTHH:MM[:SS[.fraction]] followed by Z or a zone offset; see
// date.cpp). When none matches, the error names the most general layout.
std::expected<Time, base::Error> FormatDate(std::string_view text);

}  // namespace common::util
