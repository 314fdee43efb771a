// The hand-over between a collection's document reader and its insertion
// workers: batches of whole documents, each in one buffer of its own.
//
// The reader reads straight into a batch's buffer and the workers send those
// bytes as they are, so a document is never copied on its way to the socket.
// Buffers circulate: the reader takes an empty one, fills it and queues it; a
// worker takes it, sends it and hands it back. Their number is fixed, which
// bounds the collection's memory to a few batches. A hand-over costs a lock
// and, when the other side sleeps, one wake-up: with a megabyte per batch
// that is about a thousand hand-overs per gigabyte, so a side that has to
// wait spins only briefly before it sleeps on a condition variable.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace zarvorestore {

// Batch buffers kept for the next collection's batches. A buffer that has
// been filled once has its pages in memory; a fresh one costs a page fault
// per page and grows by doubling, copying what it holds each time, which for
// many small collections costs more than reading the files. At most
// kMaxKept buffers are kept (the few batches of the collections restored at
// once); the rest are freed.
class BufferShelf {
 public:
  static constexpr size_t kMaxKept = 16;
  static BufferShelf& Process() {
    static BufferShelf shelf;
    return shelf;
  }
  // A kept buffer of exactly `size` bytes, or null.
  std::unique_ptr<char[]> Take(size_t size) {
    std::lock_guard lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->size != size) continue;
      std::unique_ptr<char[]> b = std::move(it->data);
      kept_.erase(it);
      return b;
    }
    return nullptr;
  }
  void Put(std::unique_ptr<char[]> data, size_t size) {
    std::lock_guard lock(mu_);
    if (kept_.size() < kMaxKept) kept_.push_back({std::move(data), size});
  }

 private:
  struct Kept {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  std::mutex mu_;
  std::vector<Kept> kept_;  // guarded by mu_
};

// Documents back to back in one buffer: Docs() are whole documents; the bytes
// behind them (up to Filled()) were read ahead and belong to the next batch.
class DocBatch {
 public:
  explicit DocBatch(size_t capacity) : capacity_(capacity), standard_(capacity) {}
  // A buffer of the size batches are made with is kept for another batch;
  // one grown for a large document is freed.
  ~DocBatch() {
    if (data_ && allocated_ == standard_) BufferShelf::Process().Put(std::move(data_), allocated_);
  }
  DocBatch(const DocBatch&) = delete;
  DocBatch& operator=(const DocBatch&) = delete;

  std::string_view Docs() const { return {data(), used_}; }
  size_t Count() const { return count_; }
  size_t Capacity() const { return capacity_; }
  size_t Filled() const { return filled_; }
  // The bytes read behind the whole documents.
  std::string_view Tail() const { return {data() + used_, filled_ - used_}; }

  // The room behind what is filled: at least min(want, RoomSize()) bytes,
  // made as the batch fills, so that a batch of a few small documents
  // touches little memory. The reader reads into it, then Fill()s.
  char* Room(size_t want) {
    reserve(filled_ + std::min(want, RoomSize()));
    return data_.get() + filled_;
  }
  size_t RoomSize() const { return capacity_ - filled_; }
  void Fill(size_t n) { filled_ += n; }
  // The next `size` bytes of the tail become one more whole document.
  void Take(size_t size) {
    used_ += size;
    ++count_;
  }
  // Lets the batch hold `size` bytes in all (a document larger than a
  // batch): only while it holds no whole document.
  void Grow(size_t size) { capacity_ = std::max(capacity_, size); }
  // Starts the batch again with `tail` (another batch's read-ahead).
  void Reset(std::string_view tail) {
    used_ = count_ = filled_ = 0;
    Grow(tail.size());
    reserve(tail.size());
    if (!tail.empty()) std::memcpy(data_.get(), tail.data(), tail.size());
    filled_ = tail.size();
  }
  // Back to an empty batch of `capacity` bytes, freeing a larger buffer.
  void Shrink(size_t capacity) {
    used_ = count_ = filled_ = 0;
    capacity_ = capacity;
    if (allocated_ > capacity) {
      data_.reset();
      allocated_ = 0;
    }
  }

 private:
  const char* data() const { return data_.get(); }
  // Makes the buffer hold at least `size` bytes, keeping what is filled:
  // doubling, up to the capacity. Not zeroed: only what is read is looked at.
  void reserve(size_t size) {
    if (size <= allocated_) return;
    if (!data_) {
      // A whole buffer another batch has filled before, if one is kept.
      if (auto kept = BufferShelf::Process().Take(capacity_)) {
        data_ = std::move(kept);
        allocated_ = capacity_;
        return;
      }
    }
    size_t n = std::min(capacity_, std::max({size, 2 * allocated_, size_t{64} << 10}));
    auto bigger = std::make_unique_for_overwrite<char[]>(n);
    if (filled_ > 0) std::memcpy(bigger.get(), data_.get(), filled_);
    data_ = std::move(bigger);
    allocated_ = n;
  }

  std::unique_ptr<char[]> data_;
  size_t allocated_ = 0;
  size_t capacity_;
  const size_t standard_;  // the capacity the batch was made with
  size_t used_ = 0;        // bytes of whole documents
  size_t count_ = 0;
  size_t filled_ = 0;
};

// The workers that take from the queue are counted as they start
// (AddWorker): each brings a buffer of its own into circulation, and the
// starter of the workers asks the queue whether batches wait for one more
// (AwaitBacklog).
class BatchQueue {
 public:
  // `spare` batches of `batchBytes` circulate, and one more per worker; made
  // when first needed.
  BatchQueue(size_t spare, size_t batchBytes) : spare_(spare < 1 ? 1 : spare), batchBytes_(batchBytes) {}
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Starter side. One more worker takes batches: counted before its thread
  // starts, so that the batches it takes are never a backlog.
  void AddWorker() {
    {
      std::lock_guard lock(mu_);
      ++workers_;
      if (emptyWaiters_ == 0) return;
    }
    emptyCv_.notify_one();
  }
  // Waits until more batches are queued than the workers not sending one can
  // take (true), or until no backlog can come any more: the queue closed
  // without one (the reader queues nothing more), or cancelled (false).
  bool AwaitBacklog() {
    std::unique_lock lock(mu_);
    ++backlogWaiters_;
    backlogCv_.wait(lock, [&] { return cancelled_ || closed_ || backlogLocked(); });
    --backlogWaiters_;
    return !cancelled_ && backlogLocked();
  }

  // Reader side. An empty batch, waiting while every buffer is in use; null
  // once the queue is closed or cancelled.
  std::unique_ptr<DocBatch> TakeEmpty() {
    std::unique_lock lock =
        wait(emptyCv_, emptyWaiters_, [&] { return stopped_ || !free_.empty() || made_ < spare_ + workers_; });
    if (stopped_) return nullptr;
    if (free_.empty()) {
      ++made_;
      return std::make_unique<DocBatch>(batchBytes_);
    }
    std::unique_ptr<DocBatch> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // Queues a batch for the workers; false (the batch is dropped) once the
  // queue is closed or cancelled.
  bool Push(std::unique_ptr<DocBatch> batch) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      full_.push_back(std::move(batch));
      if (backlogWaiters_ > 0 && backlogLocked()) backlogCv_.notify_one();
      if (fullWaiters_ == 0) return true;
    }
    fullCv_.notify_one();
    return true;
  }
  // No more batches: the workers take what is queued, then Pop gives null.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      stopped_ = true;
    }
    fullCv_.notify_all();
    emptyCv_.notify_all();
    backlogCv_.notify_all();
  }

  // Worker side. The next batch in queue order; null once the queue is
  // closed and drained, or cancelled.
  std::unique_ptr<DocBatch> Pop() {
    std::unique_lock lock = wait(fullCv_, fullWaiters_, [&] { return cancelled_ || !full_.empty() || closed_; });
    if (cancelled_ || full_.empty()) return nullptr;
    std::unique_ptr<DocBatch> b = std::move(full_.front());
    full_.pop_front();
    ++sending_;
    return b;
  }
  // Hands a batch's buffer back to the reader, once it is sent.
  void Recycle(std::unique_ptr<DocBatch> batch) {
    batch->Shrink(batchBytes_);
    {
      std::lock_guard lock(mu_);
      --sending_;
      free_.push_back(std::move(batch));
      if (emptyWaiters_ == 0) return;
    }
    emptyCv_.notify_one();
  }

  // Everything stops: queued batches are dropped, every wait ends. Idempotent.
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = stopped_ = true;
      full_.clear();
    }
    fullCv_.notify_all();
    emptyCv_.notify_all();
    backlogCv_.notify_all();
  }
  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  // More batches wait than the workers not sending one will take. A worker
  // that has started counts as ready to take one. Caller holds mu_.
  bool backlogLocked() const { return full_.size() + sending_ > workers_; }

  // Takes the lock once ready() holds, spinning briefly before sleeping: the
  // other side often answers within microseconds. The spin keeps the core: a
  // yield would hand it to whatever else is runnable, on a busy machine for
  // a whole time slice.
  template <class Ready>
  std::unique_lock<std::mutex> wait(std::condition_variable& cv, int& waiters, Ready ready) {
    for (int i = 0; i < kSpins; ++i) {
      std::unique_lock lock(mu_);
      if (ready()) return lock;
      lock.unlock();
      for (int k = 0; k < kPauses; ++k) pause();
    }
    std::unique_lock lock(mu_);
    ++waiters;
    cv.wait(lock, ready);
    --waiters;
    return lock;
  }

  static constexpr int kSpins = 16;
  static constexpr int kPauses = 64;  // a few microseconds in all
  static void pause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  const size_t spare_;
  const size_t batchBytes_;
  mutable std::mutex mu_;
  std::condition_variable fullCv_;     // workers wait for a batch
  std::condition_variable emptyCv_;    // the reader waits for a buffer
  std::condition_variable backlogCv_;  // the starter waits for a backlog
  // Guarded by mu_.
  std::deque<std::unique_ptr<DocBatch>> full_;
  std::vector<std::unique_ptr<DocBatch>> free_;
  size_t made_ = 0;
  size_t workers_ = 0;  // AddWorker
  size_t sending_ = 0;  // batches popped and not recycled
  int fullWaiters_ = 0;
  int emptyWaiters_ = 0;
  int backlogWaiters_ = 0;
  bool closed_ = false;     // Close: no more pushes, pops drain
  bool cancelled_ = false;  // Cancel: everything stops at once
  bool stopped_ = false;    // closed or cancelled: the reader stops
};

}  // namespace zarvorestore
