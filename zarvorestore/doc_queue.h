// The queue between a collection's document reader and its insertion workers.
//
// It holds at most `capacity` documents, like a buffered channel of strings,
// but hands them over far more cheaply, which matters at hundreds of
// thousands of documents a second, where a thread wake-up per document cost
// more than reading, copying and sending the document:
// - A side that finds the queue empty (a worker) or full (the reader) first
//   spins a few microseconds, then yields its processor for up to half a
//   millisecond, and only then sleeps. The other side's longest usual stalls
//   (a read of the input, a bulk insert's round trip) fit in that time, and a
//   sleep and wake-up cost far more than the yields on some machines (tens of
//   microseconds of the waker's time on virtual machines).
// - Sleepers are woken for a good share of work, not for every document: a
//   worker once the slots are full or cannot take the reader's next batch (or
//   at once when the reader may wait on its input next, or the queue closes),
//   the reader once half the slots are free.
// - Documents move in batches of up to half the slots, so each side takes the
//   lock, and touches what the other side wrote, once per batch rather than
//   once per document.
// - Buffers are recycled. Documents travel in strings that are swapped, never
//   copied, between the reader's batch, the slots and a worker's batch, so at
//   steady state no document costs an allocation.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zarvorestore {

class DocQueue {
 public:
  explicit DocQueue(size_t capacity) : slots_(capacity < 1 ? 1 : capacity) {}
  DocQueue(const DocQueue&) = delete;
  DocQueue& operator=(const DocQueue&) = delete;

  // A batch ends at half the slots or at kBatchBytes, whichever comes first,
  // so that batches of large documents hold little more memory than the
  // slots themselves.
  size_t MaxBatch() const { return halfFull(); }
  static constexpr size_t kBatchBytes = 1 << 20;

  // Queues the first n (0 to MaxBatch()) documents of *docs, whose buffers
  // are swapped for recycled ones, waiting while the slots cannot take them.
  // A sleeping worker is woken once the slots are full or cannot take the
  // batch, or at once when the reader says it may wait on its input next
  // (`readerMayWait`). False when
  // the queue is or becomes closed first.
  bool PushBatch(std::vector<std::string>* docs, size_t n, bool readerMayWait) {
    const size_t limit = slots_.size() - n;
    spinWhile([&] { return size_.load(std::memory_order_relaxed) > limit; });
    std::unique_lock lock = lockBriefly();
    if (size_ > limit && !closed_) {
      ++pushWaiters_;
      // The slots cannot take the batch: that is work enough for a worker.
      if (popWaiters_ > 0) popCv_.notify_one();
      pushCv_.wait(lock, [&] { return closed_ || size_ <= std::min(limit, slots_.size() / 2); });
      --pushWaiters_;
    }
    if (closed_) return false;
    for (size_t i = 0; i < n; ++i) slots_[(head_ + size_ + i) % slots_.size()].swap((*docs)[i]);
    size_.store(size_ + n, std::memory_order_relaxed);
    readerMayWait_ = readerMayWait;
    bool wake = popWaiters_ > 0 && workerMayTake();
    lock.unlock();
    if (wake) popCv_.notify_one();
    return true;
  }

  // Takes a batch of queued documents (at least one) into
  // the front of *docs, whose old buffers the queue keeps for reuse, and
  // returns how many; 0 once the queue is closed and drained.
  size_t PopBatch(std::vector<std::string>* docs) {
    spinWhile([&] { return size_.load(std::memory_order_relaxed) == 0; });
    std::unique_lock lock = lockBriefly();
    if (size_ == 0 && !closed_) {
      ++popWaiters_;
      popCv_.wait(lock, [&] { return closed_ || workerMayTake(); });
      --popWaiters_;
    }
    size_t n = 0;
    for (size_t bytes = 0; n < std::min<size_t>(size_, halfFull()) && bytes < kBatchBytes; ++n) {
      if (docs->size() <= n) docs->resize(n + 1);
      (*docs)[n].swap(slots_[(head_ + n) % slots_.size()]);
      bytes += (*docs)[n].size();
    }
    if (n == 0) return 0;
    head_ = (head_ + n) % slots_.size();
    size_.store(size_ - n, std::memory_order_relaxed);
    // What is left is for another sleeping worker.
    bool wakeWorker = popWaiters_ > 0 && workerMayTake();
    bool wakeReader = pushWaiters_ > 0 && size_ <= slots_.size() / 2;
    lock.unlock();
    if (wakeWorker) popCv_.notify_one();
    if (wakeReader) pushCv_.notify_one();
    return n;
  }

  // Idempotent. Queued documents can still be taken; pushes fail.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      closedHint_.store(true, std::memory_order_relaxed);
    }
    pushCv_.notify_all();
    popCv_.notify_all();
  }

 private:
  size_t halfFull() const { return (slots_.size() + 1) / 2; }

  // Whether a sleeping worker should wake for what is queued: the slots are
  // full, or cannot take the reader's next batch, or the reader may wait on
  // its input. Caller holds mu_.
  bool workerMayTake() const {
    return size_ > 0 && (size_ == slots_.size() || pushWaiters_ > 0 || readerMayWait_);
  }

  // Waits without sleeping, for at most kYieldFor, while blocked() holds. The
  // atomics read here are only hints; the decision is made under the lock.
  template <class Blocked>
  void spinWhile(Blocked blocked) const {
    auto waiting = [&] { return blocked() && !closedHint_.load(std::memory_order_relaxed); };
    for (int i = 0; i < kSpins; ++i) {
      if (!waiting()) return;
      pause();
    }
    auto until = std::chrono::steady_clock::now() + kYieldFor;
    while (waiting() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }

  // The lock is held for a few hundred nanoseconds at most: retrying for a
  // moment beats going to sleep on it.
  std::unique_lock<std::mutex> lockBriefly() {
    for (int i = 0; i < kSpins; ++i) {
      if (mu_.try_lock()) return std::unique_lock(mu_, std::adopt_lock);
      pause();
    }
    return std::unique_lock(mu_);
  }

  static void pause() {
#if defined(__i386__) || defined(__x86_64__)
    _mm_pause();
#endif
  }

  static constexpr int kSpins = 256;
  static constexpr std::chrono::microseconds kYieldFor{500};

  std::mutex mu_;
  std::condition_variable pushCv_;
  std::condition_variable popCv_;
  std::vector<std::string> slots_;  // a ring: size_ documents from head_ on
  size_t head_ = 0;
  std::atomic<size_t> size_{0};  // written under mu_ only
  std::atomic<bool> closedHint_{false};
  int pushWaiters_ = 0;
  int popWaiters_ = 0;
  bool readerMayWait_ = false;
  bool closed_ = false;
};

}  // namespace zarvorestore
