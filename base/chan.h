// Go-style channels and a close-once broadcast.
//
// Chan<T>(0) is a rendezvous: Send returns only once a receiver has taken the
// value. Close wakes every waiter: pending and later sends fail (return false)
// instead of aborting, receivers drain what is buffered and then get nullopt.
// A value handed to a rendezvous but not yet taken when the channel closes is
// dropped and its Send fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace base {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Capacity() const { return capacity_; }

  // Blocks until the value is buffered (or, for a rendezvous, taken).
  // Returns false when the channel is or becomes closed first.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      send_cv_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
      if (closed_) return false;
      queue_.push_back(std::move(value));
      recv_cv_.notify_one();
      return true;
    }
    send_cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    uint64_t ticket = ++offered_;
    recv_cv_.notify_one();
    taken_cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    slot_.reset();
    return false;
  }

  // Send on a buffered channel that gives up after the time-out; `timed_out`
  // tells which. The value is moved only when it is sent.
  template <class Rep, class Period>
  bool SendFor(T& value, std::chrono::duration<Rep, Period> timeout, bool* timed_out) {
    std::unique_lock lock(mu_);
    bool ready = send_cv_.wait_for(lock, timeout, [&] { return closed_ || queue_.size() < capacity_; });
    if (timed_out) *timed_out = !ready;
    if (!ready || closed_) return false;
    queue_.push_back(std::move(value));
    recv_cv_.notify_one();
    return true;
  }

  // Blocks for a value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    recv_cv_.wait(lock, [&] { return closed_ || !queue_.empty() || slot_; });
    return TakeLocked();
  }

  // Like Recv, but gives up after the time-out; `timed_out` tells which.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout, bool* timed_out) {
    std::unique_lock lock(mu_);
    bool ready = recv_cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty() || slot_; });
    if (timed_out) *timed_out = !ready;
    if (!ready) return std::nullopt;
    return TakeLocked();
  }

  // Non-blocking receive: nullopt when nothing is ready.
  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    return TakeLocked();
  }

  // Idempotent; the first reason is kept.
  void Close(Error reason = {}) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    reason_ = std::move(reason);
    send_cv_.notify_all();
    recv_cv_.notify_all();
    taken_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  Error Reason() const {
    std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  std::optional<T> TakeLocked() {
    if (!queue_.empty()) {
      T v = std::move(queue_.front());
      queue_.pop_front();
      send_cv_.notify_one();
      return v;
    }
    if (slot_) {
      T v = std::move(*slot_);
      slot_.reset();
      ++taken_;
      taken_cv_.notify_all();
      send_cv_.notify_one();
      return v;
    }
    return std::nullopt;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable send_cv_;
  std::condition_variable recv_cv_;
  std::condition_variable taken_cv_;
  std::deque<T> queue_;
  std::optional<T> slot_;  // rendezvous hand-over
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
  Error reason_;
};

// A close-once broadcast: threads test it without blocking or wait for it.
class Notifier {
 public:
  // Returns true for the call that closed it.
  bool Notify() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    cv_.notify_all();
    return true;
  }
  bool Notified() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }
  // Waits up to the time-out; true when notified.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace base
