// How much address space the process may still take. A 32-bit program has
// 2 GiB of it in all (4 GiB when it is linked large-address-aware and runs on
// a 64-bit system), and every thread's stack reservation and every buffer
// comes out of it; what is left decides whether more can start.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::memory {

// The bytes of address space the process may still reserve, or nullopt when
// nothing bounds it below what the machine holds (a 64-bit process, on Linux
// without an address-space limit). On Linux under a limit (RLIMIT_AS,
// `ulimit -v`): the limit less the process's size (VmSize). In a 32-bit
// Windows process: the free regions of its user address space, neither
// reserved nor committed. Safe from any thread; each call asks the system
// again (on Windows a walk over the process's regions: a fraction of a
// millisecond for a few thousand).
std::optional<uint64_t> AddressSpaceLeft();

}  // namespace platform::memory
