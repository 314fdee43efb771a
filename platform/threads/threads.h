// The stack each thread of the process reserves. A process with hundreds of
// threads (the restore's insertion workers: up to 16 per collection, 16
// collections at once) pays for their stacks in address space, which a
// 32-bit program has 2 GiB of in all.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace platform::threads {

// Threads started from now on reserve `bytes` for their stack (rounded up to
// whole pages), in place of the system's default: 8 MiB on Linux, where it
// follows the stack limit. The main thread keeps its own. Call in main
// before any thread starts. An error when the system refuses the size.
//
// On Windows every thread's reservation, the main thread's included, is the
// one written into the program when it is linked (zarvo_thread_stack in
// dev/cmake/zarvo.cmake), and this does nothing.
base::Error SetStackReservation(size_t bytes);

// What a thread started now reserves for its stack, or 0 when the system
// does not say.
size_t StackReservation();

}  // namespace platform::threads
