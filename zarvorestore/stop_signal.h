// Why a restore stops before its work is done: the first interrupt, or a
// collection that failed. One signal per run, tested without blocking by the
// restore routines (before they start another collection) and the document
// readers (before each document).
#pragma once

#include <atomic>

namespace zarvorestore {

// Safe from any thread. Each reason goes from unset to set once and is never
// cleared; both may be set.
class StopSignal {
 public:
  // The first interrupt: no routine starts another collection, and each
  // reader ends its collection with the termination error (after the
  // collection's first document, so that a dropped collection is not left
  // empty).
  void Interrupt() { interrupted_.store(true, std::memory_order_release); }
  bool Interrupted() const { return interrupted_.load(std::memory_order_acquire); }

  // A collection failed: no routine starts another one, and the collections
  // under way stop at their next document with "stopped after an error in
  // another collection".
  void Fail() { failed_.store(true, std::memory_order_release); }
  bool Failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace zarvorestore
