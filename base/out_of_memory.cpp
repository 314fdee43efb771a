#include "base/out_of_memory.h"

#include <atomic>
#include <cstdlib>

namespace base {

const Error& ErrOutOfMemory() {
  static const Error err = NewError("out of memory");
  return err;
}

namespace {

// Enough for the error texts and log lines of the way out, in the allocator's
// own pool: a block this small is handed back to it for reuse, not returned to
// the system.
constexpr size_t kMemoryReserveBytes = 64 * 1024;

std::atomic<void*>& MemoryReserve() {
  static std::atomic<void*> reserve{std::malloc(kMemoryReserveBytes)};
  return reserve;
}

// Made while memory is still there to make them.
[[maybe_unused]] const bool kErrorMadeAtStart = !ErrOutOfMemory().ok();
[[maybe_unused]] const bool kReserveKeptAtStart = MemoryReserve().load() != nullptr;

}  // namespace

void ReleaseMemoryReserve() { std::free(MemoryReserve().exchange(nullptr)); }

}  // namespace base
