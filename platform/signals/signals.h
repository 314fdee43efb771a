// Console interrupts, delivered to a callback on an ordinary thread rather
// than inside an asynchronous signal handler, so the callback may lock, log
// and end the process. On POSIX the interrupt and terminate signals (SIGINT,
// SIGTERM) count; on Windows the console's Ctrl+C and Ctrl+Break.
#pragma once

#include <functional>

#include "base/error.h"

namespace platform::signals {

// Starts watching for interrupts; every interrupt from then on calls
// `on_interrupt`, one call at a time, on a thread of the layer's own, which
// lives until the process ends. Call once, early in main: on POSIX the signals
// are blocked in the calling thread, and threads started later inherit that,
// so only the watcher receives them. `on_interrupt` must not wait for
// anything another thread may hold (the log, an output): the next interrupt
// waits for it. Fails with "cannot start the interrupt watcher: <cause>"
// when its thread (POSIX) or handler (Windows) cannot be set up; the
// interrupts then keep their default effect.
[[nodiscard]] base::Error WatchInterrupts(std::function<void()> on_interrupt);

// Which events besides the interrupt and terminate signals count as an
// interrupt.
struct InterruptSources {
  bool hangup = false;  // POSIX: SIGHUP; Windows: the console window is closed
};
[[nodiscard]] base::Error WatchInterrupts(std::function<void()> on_interrupt, InterruptSources extra);

// Writes to a closed pipe or socket fail with an error instead of ending the
// process (POSIX: SIGPIPE is ignored; Windows behaves so already).
void IgnoreBrokenPipe();

// Flushes the standard streams and ends the process at once with `status`,
// without running destructors (threads may still be running). Only for an
// end where no thread may still be writing to standard output: the flush
// waits for a write that holds the stream.
[[noreturn]] void ExitNow(int status);

// Ends the process at once with `status`, without flushing or waiting for
// anything: for a forced end (a second interrupt, a run that failed) while
// another thread may be blocked writing to an output that takes nothing, such
// as a pipe nobody reads. Whatever the standard streams still buffer is lost.
[[noreturn]] void ForceExit(int status);

}  // namespace platform::signals
