/*
 * Thin wrappers over the C runtime for the wall clock, local time and output.
 */
#include "platform/service/service.h"

#include <share.h>

namespace platform::service {

int64_t WallClockSeconds() { return static_cast<int64_t>(_time64(nullptr)); }

bool LocalTimeAt(int64_t seconds, std::tm* out) {
  __time64_t t = seconds;
  return _localtime64_s(out, &t) == 0;
}

// _SH_DENYNO lets other openers read and write the file meanwhile.
std::FILE* OpenSharedForAppend(const char* path) { return _fsopen(path, "ab", _SH_DENYNO); }

void WriteStandardOutput(const char* data, size_t size) {
  std::fwrite(data, 1, size, stdout);
  std::fflush(stdout);
}

}  // namespace platform::service
