// The demultiplexer's consumers: a regular collection's receiver, to which
// the demultiplexer thread hands batches of whole documents, and the cache
// of a special collection.
#include "common/archive/demux.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "base/format.h"

namespace common::archive {

const base::Error& ErrReaderStopped() {
  static const base::Error err = base::NewError("the collection's reader has stopped");
  return err;
}

// ---- RegularCollectionReceiver ----

// The batches between the demultiplexer thread and the reading thread. Each
// side waits at most once per batch, so one condition variable serves both.
struct RegularCollectionReceiver::Link {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  std::deque<std::string> queued;  // handed over, not taken yet
  std::vector<std::string> spare;  // batches read to the end, for reuse
  bool ended = false;              // the namespace's end block has passed
  base::Error failed;              // the stream failed
  bool stopped = false;            // the reader closed before the end

  // Whether a batch read to the end may still be filled again: not once
  // either side is done with the namespace. Caller holds mu.
  bool ReusesLocked() const { return !ended && !failed && !stopped; }
  // The batches kept for reuse, to be freed by the caller once it has let go
  // of mu. Caller holds mu.
  std::vector<std::string> TakeSpareLocked() { return std::exchange(spare, {}); }
};

namespace {

// Read batches kept for reuse: one for the batch being filled and one for
// the queue; a batch that grew for one large document is let go.
constexpr size_t kSpareBatches = kReceiverQueuedBatches + 1;
constexpr size_t kSpareCapacity = 2 * kReceiverBatchBytes;

// The demultiplexer's half of a receiver. Demultiplexer thread only, except
// Abort.
class regularCollectionSender : public DemuxOut {
 public:
  explicit regularCollectionSender(std::shared_ptr<RegularCollectionReceiver::Link> link) : link_(std::move(link)) {}

  base::IoResult Write(std::string_view doc) override {
    if (!filling_.empty() && filling_.size() + doc.size() > kReceiverBatchBytes) {
      if (base::Error err = Push()) return {0, err};
    }
    if (filling_.capacity() < kReceiverBatchBytes) filling_.reserve(kReceiverBatchBytes);
    filling_.append(doc);
    return {doc.size(), {}};
  }

  // Waits until the reader has taken everything, so that the stream holds
  // nothing back for this namespace while it reads other blocks.
  base::Error BlockEnd() override {
    if (base::Error err = Push()) return err;
    std::unique_lock lock(link_->mu);
    link_->cv.wait(lock, [&] { return link_->queued.empty() || link_->stopped; });
    return link_->queued.empty() ? base::Error() : ErrReaderStopped();
  }

  // The namespace's last batch goes to the reader; the batches kept for
  // reuse are freed, so that an ended namespace holds no buffer but the ones
  // its reader has still to read.
  base::Error Close() override {
    base::Error err = Push(/*last=*/true);
    std::vector<std::string> spare;
    {
      std::lock_guard lock(link_->mu);
      link_->ended = true;
      spare = link_->TakeSpareLocked();
      link_->cv.notify_all();
    }
    filling_ = std::string();
    return err;
  }

  void Abort(const base::Error& err) override {
    std::vector<std::string> spare;
    std::lock_guard lock(link_->mu);
    if (!link_->failed) link_->failed = err;
    spare = link_->TakeSpareLocked();
    link_->cv.notify_all();
  }

  bool HoldsReader() const override { return true; }

 private:
  // Hands the batch being filled over once the queue has room for it, and
  // takes a spare batch to fill next unless this is the namespace's last.
  base::Error Push(bool last = false) {
    if (filling_.empty()) return {};
    std::unique_lock lock(link_->mu);
    link_->cv.wait(lock, [&] { return link_->queued.size() < kReceiverQueuedBatches || link_->stopped; });
    if (link_->stopped) return ErrReaderStopped();
    link_->queued.push_back(std::move(filling_));
    filling_ = std::string();
    if (!last && !link_->spare.empty()) {
      filling_ = std::move(link_->spare.back());
      link_->spare.pop_back();
    }
    link_->cv.notify_all();
    return {};
  }

  std::shared_ptr<RegularCollectionReceiver::Link> link_;
  std::string filling_;  // the batch being filled
};

}  // namespace

std::string RegularCollectionReceiver::NamespaceText() const {
  intents::IntentPtr intent = Intent.lock();
  return intent ? intent->Namespace() : std::string("?");
}

base::Error RegularCollectionReceiver::Open() {
  std::lock_guard lock(open_mu_);
  if (link_) return {};
  link_ = std::make_shared<Link>();
  if (Demux) Demux->Open(NamespaceText(), std::make_shared<regularCollectionSender>(link_));
  return {};
}

base::IoResult RegularCollectionReceiver::Read(std::span<char> buf) {
  if (offset_ >= batch_.size()) {
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(open_mu_);
      link = link_;
    }
    if (!link) return {0, base::Errorf("archive data of %v read before it was opened", NamespaceText())};
    // Declared before the lock: freed once it is let go.
    std::string done = std::exchange(batch_, std::string());
    std::vector<std::string> spare;
    std::unique_lock lock(link->mu);
    if (link->ReusesLocked() && done.capacity() <= kSpareCapacity && link->spare.size() < kSpareBatches) {
      done.clear();
      link->spare.push_back(std::move(done));
    }
    offset_ = 0;
    link->cv.wait(lock, [&] { return !link->queued.empty() || link->ended || link->failed || link->stopped; });
    if (link->queued.empty()) {
      // Nothing more comes: neither side fills a batch again.
      spare = link->TakeSpareLocked();
      if (link->failed) return {0, link->failed};
      if (link->stopped) return {0, ErrReaderStopped()};
      return {0, base::ErrEOF()};
    }
    batch_ = std::move(link->queued.front());
    link->queued.pop_front();
    link->cv.notify_all();
  }
  size_t n = std::min(buf.size(), batch_.size() - offset_);
  std::memcpy(buf.data(), batch_.data() + offset_, n);
  offset_ += n;
  pos_.fetch_add(static_cast<int64_t>(n));
  return {n, {}};
}

base::Error RegularCollectionReceiver::Close() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(open_mu_);
    link = link_;
  }
  if (link) {
    // After a whole namespace nothing waits any more, and this changes
    // nothing.
    std::vector<std::string> spare;
    std::lock_guard lock(link->mu);
    link->stopped = true;
    spare = link->TakeSpareLocked();
    link->cv.notify_all();
  }
  return {};
}

size_t RegularCollectionReceiver::HeldBytes() const {
  // A short string lives inside its object: only what it allocated counts.
  auto allocated = [](const std::string& b) { return b.capacity() > std::string().capacity() ? b.capacity() : 0; };
  size_t held = allocated(batch_);
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(open_mu_);
    link = link_;
  }
  if (!link) return held;
  std::lock_guard lock(link->mu);
  for (const auto& b : link->queued) held += allocated(b);
  for (const auto& b : link->spare) held += allocated(b);
  return held;
}

// ---- SpecialCollectionCache ----

struct SpecialCollectionCache::State {
  std::weak_ptr<intents::Intent> intent;
  mutable std::mutex mu;
  std::string buf;
  size_t read = 0;
  bool ended = false;
  base::Error failed;
  std::atomic<int64_t> pos{0};

  // Why the cache cannot be read yet, or empty.
  base::Error NotReadyLocked() const {
    if (failed) return failed;
    if (ended) return {};
    intents::IntentPtr i = intent.lock();
    return base::Errorf("special collection %v read before its end in the archive",
                        i ? i->Namespace() : std::string("?"));
  }
};

namespace {

class specialCollectionSink : public DemuxOut {
 public:
  explicit specialCollectionSink(std::shared_ptr<SpecialCollectionCache::State> state) : state_(std::move(state)) {}

  base::IoResult Write(std::string_view doc) override {
    std::lock_guard lock(state_->mu);
    state_->buf.append(doc);
    return {doc.size(), {}};
  }
  base::Error Close() override {
    std::lock_guard lock(state_->mu);
    state_->ended = true;
    if (intents::IntentPtr intent = state_->intent.lock()) {
      intent->Size = static_cast<int64_t>(state_->buf.size() - state_->read);
    }
    return {};
  }
  void Abort(const base::Error& err) override {
    std::lock_guard lock(state_->mu);
    if (!state_->ended) state_->failed = err;
  }
  bool IsSpecialCache() const override { return true; }

 private:
  std::shared_ptr<SpecialCollectionCache::State> state_;
};

}  // namespace

SpecialCollectionCache::SpecialCollectionCache(const intents::IntentPtr& intent) : state_(std::make_shared<State>()) {
  state_->intent = intent;
}

void SpecialCollectionCache::Register(Demultiplexer& demux) {
  intents::IntentPtr intent = state_->intent.lock();
  demux.Open(intent ? intent->Namespace() : std::string(), Out());
}

std::shared_ptr<DemuxOut> SpecialCollectionCache::Out() const {
  return std::make_shared<specialCollectionSink>(state_);
}

bool SpecialCollectionCache::Ended() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

base::Error SpecialCollectionCache::Open() {
  std::lock_guard lock(state_->mu);
  return state_->NotReadyLocked();
}

base::IoResult SpecialCollectionCache::Read(std::span<char> buf) {
  std::lock_guard lock(state_->mu);
  if (base::Error err = state_->NotReadyLocked()) return {0, err};
  if (state_->read >= state_->buf.size()) return {0, base::ErrEOF()};
  size_t n = std::min(buf.size(), state_->buf.size() - state_->read);
  std::memcpy(buf.data(), state_->buf.data() + state_->read, n);
  state_->read += n;
  state_->pos.fetch_add(static_cast<int64_t>(n));
  return {n, {}};
}

int64_t SpecialCollectionCache::Pos() { return state_->pos.load(); }

base::Error SpecialCollectionCache::Close() {
  std::lock_guard lock(state_->mu);
  if (intents::IntentPtr intent = state_->intent.lock()) {
    intent->Size = static_cast<int64_t>(state_->buf.size() - state_->read);
  }
  return {};
}

base::IoResult SpecialCollectionCache::Write(std::string_view data) {
  std::lock_guard lock(state_->mu);
  state_->buf.append(data);
  return {data.size(), {}};
}

}  // namespace common::archive
