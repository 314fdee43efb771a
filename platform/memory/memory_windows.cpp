#include <windows.h>

#include "platform/memory/memory.h"

namespace platform::memory {

std::optional<uint64_t> AddressSpaceLeft() {
  // A 64-bit process has terabytes of it.
  if constexpr (sizeof(void*) > 4) return std::nullopt;
  // The free regions of the user address space, counted one by one: what
  // the system's memory status calls available is not that everywhere (some
  // implementations give the total less the resident pages).
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  auto* at = static_cast<const char*>(info.lpMinimumApplicationAddress);
  const auto* end = static_cast<const char*>(info.lpMaximumApplicationAddress);
  uint64_t free = 0;
  MEMORY_BASIC_INFORMATION region{};
  while (at < end && VirtualQuery(at, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_FREE) free += region.RegionSize;
    at = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
  }
  return free;
}

}  // namespace platform::memory
