// Why a restore stops before its work is done: the first interrupt, or a
// collection that failed. One signal per run, tested without blocking by the
// restore routines (before they start another collection) and the document
// readers (before each document); a run that has failed for good also cuts
// off what waits on the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zarvorestore {

// Safe from any thread. Each reason goes from unset to set once and is never
// cleared; several may be set.
class StopSignal {
 public:
  // The first interrupt: no routine starts another collection, and each
  // reader ends its collection with the termination error (after the
  // collection's first document, so that a dropped collection is not left
  // empty). Commands under way finish.
  void Interrupt() { interrupted_.store(true, std::memory_order_release); }
  bool Interrupted() const { return interrupted_.load(std::memory_order_acquire); }

  // A collection failed: no routine starts another one, and the collections
  // under way stop at their next document with "stopped after an error in
  // another collection".
  void Fail() { failed_.store(true, std::memory_order_release); }
  bool Failed() const { return failed_.load(std::memory_order_acquire); }

  // The run has failed and ends without waiting for what is still under
  // way: Fail, then every stop registered with OnCutOff is called, once
  // (the sessions the run handed out are stopped, so commands waiting on the
  // server return; the collections under way are cancelled).
  void CutOff();
  bool IsCutOff() const { return cutOff_.load(std::memory_order_acquire); }

  // Calls `stop` when the run is cut off (at once when it is already) until
  // the registration is dropped; dropping it waits for a call under way.
  // `stop` runs under the signal's lock: it must return promptly and must
  // not use the signal.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : s_(o.s_), id_(o.id_) { o.s_ = nullptr; }
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    ~Registration();

   private:
    friend class StopSignal;
    Registration(StopSignal* s, uint64_t id) : s_(s), id_(id) {}
    StopSignal* s_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCutOff(std::function<void()> stop);

 private:
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> cutOff_{false};

  std::mutex mu_;  // guards stops_ and next_; held while the stops run
  std::map<uint64_t, std::function<void()>> stops_;
  uint64_t next_ = 0;
};

}  // namespace zarvorestore
