// The queue between a collection's document reader and its insertion workers.
//
// It holds at most `capacity` documents, like a buffered channel of strings,
// but hands them over far more cheaply, which matters at hundreds of
// thousands of documents a second, where a thread wake-up per document cost
// more than reading, copying and sending the document:
// - A side that finds the queue empty (a worker) or full (the reader) first
//   spins a few microseconds, in which the other side usually moves on, and
//   only then sleeps.
// - Wake-ups are batched. A sleeping worker is woken once the queue is half
//   full (or closed), a sleeping reader once it is half empty. Nothing waits
//   longer for it: a worker would only add the documents to a bulk insert that
//   is sent later anyway, and closing wakes everyone.
// - A worker takes up to half the slots at once, so it takes the lock once
//   per batch rather than once per document.
// - Buffers are recycled. The reader copies each document into a slot's
//   string and a worker swaps it out for a string it used before, so at
//   steady state no document costs an allocation.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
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

  // Queues a copy of doc, waiting while every slot is full. False when the
  // queue is or becomes closed first.
  bool Push(std::string_view doc) {
    spinWhile([&] { return size_.load(std::memory_order_relaxed) == slots_.size(); });
    std::unique_lock lock = lockBriefly();
    if (size_ == slots_.size() && !closed_) {
      ++pushWaiters_;
      pushCv_.wait(lock, [&] { return closed_ || size_ <= slots_.size() / 2; });
      --pushWaiters_;
    }
    if (closed_) return false;
    slots_[(head_ + size_) % slots_.size()].assign(doc);
    size_.store(size_ + 1, std::memory_order_relaxed);
    bool wake = popWaiters_ > 0 && size_ >= halfFull();
    lock.unlock();
    if (wake) popCv_.notify_one();
    return true;
  }

  // Takes up to half the slots' worth of queued documents (at least one) into
  // the front of *docs, whose old buffers the queue keeps for reuse, and
  // returns how many; 0 once the queue is closed and drained.
  size_t PopBatch(std::vector<std::string>* docs) {
    spinWhile([&] { return size_.load(std::memory_order_relaxed) < halfFull(); });
    std::unique_lock lock = lockBriefly();
    if (size_ == 0 && !closed_) {
      ++popWaiters_;
      popCv_.wait(lock, [&] { return closed_ || size_ >= halfFull(); });
      --popWaiters_;
    }
    size_t n = std::min<size_t>(size_, halfFull());
    if (n == 0) return 0;
    if (docs->size() < n) docs->resize(n);
    for (size_t i = 0; i < n; ++i) (*docs)[i].swap(slots_[(head_ + i) % slots_.size()]);
    head_ = (head_ + n) % slots_.size();
    size_.store(size_ - n, std::memory_order_relaxed);
    // What is left is for another sleeping worker.
    bool wakeWorker = popWaiters_ > 0 && size_ > 0 && (closed_ || size_ >= halfFull());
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

  // Busy-waits, for at most a few microseconds, while blocked() holds. The
  // atomics read here are only hints; the decision is made under the lock.
  template <class Blocked>
  void spinWhile(Blocked blocked) const {
    for (int i = 0; i < kSpins && blocked() && !closedHint_.load(std::memory_order_relaxed); ++i) pause();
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

  std::mutex mu_;
  std::condition_variable pushCv_;
  std::condition_variable popCv_;
  std::vector<std::string> slots_;  // a ring: size_ documents from head_ on
  size_t head_ = 0;
  std::atomic<size_t> size_{0};  // written under mu_ only
  std::atomic<bool> closedHint_{false};
  int pushWaiters_ = 0;
  int popWaiters_ = 0;
  bool closed_ = false;
};

}  // namespace zarvorestore
