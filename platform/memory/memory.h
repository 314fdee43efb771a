// How much address space the process may still take. A 32-bit program has
// 2 GiB of it in all (4 GiB when it is linked large-address-aware and runs on
// a 64-bit system), and every thread's stack reservation and every buffer
// comes out of it; what is left decides whether more can start.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::memory {

// The bytes of address space the process may still reserve, or nullopt when
// nothing bounds it below what the machine holds: on Linux, a process
// without an address-space limit (RLIMIT_AS, `ulimit -v`), where the limit
// less the process's size (VmSize) is what is left; on Windows, the user
// address space not yet reserved or committed. Safe from any thread; each call
// asks the system again (a few microseconds).
std::optional<uint64_t> AddressSpaceLeft();

}  // namespace platform::memory
