#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "platform/memory/memory.h"

namespace platform::memory {

std::optional<uint64_t> AddressSpaceLeft() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // The first figure is the process's size in pages, as the limit counts it.
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  if (!(statm >> pages)) return std::nullopt;
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return std::nullopt;
  const uint64_t size = pages * static_cast<uint64_t>(page_size);
  const auto cap = static_cast<uint64_t>(limit.rlim_cur);
  return cap > size ? cap - size : 0;
}

}  // namespace platform::memory
