// Any text: FormatDate either reads a date with nanoseconds in range or fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/util/date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = common::util::FormatDate(text);
  if (t && (t->nanos < 0 || t->nanos > 999999999)) std::abort();
  return 0;
}
