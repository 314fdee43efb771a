#include <windows.h>

#include "platform/memory/memory.h"

namespace platform::memory {

std::optional<uint64_t> AddressSpaceLeft() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return status.ullAvailVirtual;
}

}  // namespace platform::memory
