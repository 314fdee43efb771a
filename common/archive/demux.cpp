#include "common/archive/demux.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "common/log/log.h"

namespace common::archive {

base::Error NewDemuxError(std::string msg, base::Error err) {
  std::string text = "error demultiplexing archive; " + msg;
  if (err) text = base::Sprintf("%v ( %v )", text, err);
  auto detail = std::make_shared<DemuxError>();
  detail->Msg = std::move(msg);
  detail->Err = err;
  return base::Error::New(std::move(text), err, std::move(detail));
}

ArchiveParallelism ApplyHeaderConcurrency(int32_t header_concurrent_collections, int num_parallel_collections,
                                          int num_insertion_workers) {
  ArchiveParallelism p{num_parallel_collections, num_insertion_workers, false,
                       std::min<int32_t>(header_concurrent_collections, kMaxConcurrentCollections)};
  if (p.HeaderValue > num_parallel_collections) {
    p.Raised = true;
    p.NumParallelCollections = p.HeaderValue;
    p.NumInsertionWorkers = std::max(num_insertion_workers, p.HeaderValue);
  }
  return p;
}

// ---- Demultiplexer ----

Demultiplexer::Demultiplexer(std::shared_ptr<base::Reader> in, std::shared_ptr<const archive::Prelude> prelude)
    : In(std::move(in)) {
  if (prelude) {
    for (const auto& entry : prelude->NamespaceMetadatas) promised_.insert(entry->Database + "." + entry->Collection);
  }
}

base::Error Demultiplexer::Run() {
  base::Error err;
  if (!In) {
    err = NewDemuxError("no input stream");
  } else {
    Parser parser(*In);
    err = parser.ReadAllBlocks(*this);
  }
  std::map<std::string, Namespace> left;
  {
    std::lock_guard lock(mu_);
    if (!outs_.empty()) log::Logf(log::VerbosityAlways, "demux finishing when there are still outs (%v)", outs_.size());
    log::Logf(log::VerbosityDetail, "demux finishing (err:%v)", err);
    finished_ = true;
    failure_ = err;
    left.swap(outs_);
    done_cv_.notify_all();
  }
  if (err) {
    // Nobody may keep waiting for a stream that has failed: answerers learn
    // it from the announcement queues, readers from their consumers.
    if (NamespaceChan) NamespaceChan->Close(err);
    if (NamespaceErrorChan) NamespaceErrorChan->Close(err);
    for (auto& [ns, state] : left) state.out->Abort(err);
  }
  return err;
}

base::Error Demultiplexer::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

bool Demultiplexer::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

base::Error Demultiplexer::Wait() const {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return finished_; });
  return failure_;
}

void Demultiplexer::Open(const std::string& ns, std::shared_ptr<DemuxOut> out) {
  log::Log(log::VerbosityTrace, "demux Open");
  base::Error late;
  {
    std::lock_guard lock(mu_);
    if (!finished_) {
      outs_[ns] = Namespace{std::move(out), Crc64{}, 0};
      return;
    }
    late = failure_ ? failure_ : base::Errorf("the archive has ended without data for namespace %v", ns);
  }
  out->Abort(late);
}

std::shared_ptr<Prioritizer> Demultiplexer::NewPrioritizer(intents::Manager* mgr) {
  return std::make_shared<Prioritizer>(NamespaceChan, NamespaceErrorChan, mgr);
}

base::Error Demultiplexer::Announce(const std::string& ns) {
  size_t open_readers = 0;
  {
    // The restore reads the special collections once the first regular
    // namespace is announced, so each must be complete by then.
    std::lock_guard lock(mu_);
    for (const auto& [name, state] : outs_) {
      if (state.out->IsSpecialCache()) {
        return NewDemuxError(
            base::Sprintf("special collection %v has not ended before namespace %v begins", name, ns));
      }
      if (state.out->HoldsReader()) ++open_readers;
    }
  }
  if (BeforeAnnounce) {
    if (base::Error err = BeforeAnnounce(open_readers)) {
      return NewDemuxError("failed arranging a consumer for new namespace", err);
    }
  }
  if (!NamespaceChan->Send(ns)) {
    return NewDemuxError("failed arranging a consumer for new namespace",
                         NamespaceChan->Reason() ? NamespaceChan->Reason()
                                                 : base::NewError("the announcement queue is closed"));
  }
  std::optional<base::Error> answer = NamespaceErrorChan->Recv();
  if (!answer) {
    return NewDemuxError("failed arranging a consumer for new namespace",
                         base::NewError("the answer queue is closed"));
  }
  if (answer->SameAs(base::ErrEOF())) return *answer;
  if (*answer) return NewDemuxError("failed arranging a consumer for new namespace", *answer);
  return {};
}

base::Error Demultiplexer::HeaderBSON(std::string_view doc) {
  auto header = DecodeNamespaceHeader(doc);
  if (!header) return NewDemuxError("header bson doesn't unmarshal as a collection header", header.error());
  log::Logf(log::VerbosityTrace, "demux namespaceHeader: %v",
            base::Sprintf("{%v %v %v %v}", header->Database, header->Collection, header->Eof, header->CRC));
  if (header->Collection.empty()) return NewDemuxError("collection header is missing a Collection");
  currentNamespace_ = header->Database + "." + header->Collection;
  if (ended_.contains(currentNamespace_)) {
    return NewDemuxError(base::Sprintf("namespace %v continues after its end block", currentNamespace_));
  }

  bool registered;
  {
    std::lock_guard lock(mu_);
    registered = outs_.contains(currentNamespace_);
  }
  if (!registered && announcing_ && NamespaceChan && NamespaceErrorChan) {
    base::Error err = Announce(currentNamespace_);
    if (err.SameAs(base::ErrEOF())) {
      // No more announcements: later namespaces need a consumer already.
      NamespaceChan->Close();
      announcing_ = false;
      return {};
    }
    if (err) return err;
  }

  if (header->Eof) {
    std::shared_ptr<DemuxOut> out;
    {
      std::lock_guard lock(mu_);
      auto it = outs_.find(currentNamespace_);
      if (it == outs_.end()) {
        return NewDemuxError(base::Sprintf("end of namespace %v, which has no consumer", currentNamespace_));
      }
      int64_t sum = std::bit_cast<int64_t>(it->second.hash.Sum());
      if (sum != header->CRC) {
        return base::Errorf("CRC mismatch for namespace %v, %v!=%v", currentNamespace_, sum, header->CRC);
      }
      log::Logf(log::VerbosityTrace, "demux checksum for namespace %v is correct (%v), %v bytes", currentNamespace_,
                sum, it->second.length);
      out = std::move(it->second.out);
      outs_.erase(it);
      promised_.erase(currentNamespace_);
    }
    ended_.insert(currentNamespace_);
    out->Close();
    currentNamespace_.clear();
  }
  return {};
}

base::Error Demultiplexer::BodyBSON(std::string_view doc) {
  if (currentNamespace_.empty()) return NewDemuxError("collection data without a collection header");
  DemuxOut* out;
  {
    std::lock_guard lock(mu_);
    auto it = outs_.find(currentNamespace_);
    if (it == outs_.end()) return NewDemuxError("no checksum for current namespace " + currentNamespace_);
    it->second.hash.Update(doc);
    it->second.length += static_cast<int64_t>(doc.size());
    // Only this thread removes a namespace, so the consumer outlives the call.
    out = it->second.out.get();
  }
  return out->Write(doc).err;
}

base::Error Demultiplexer::End() {
  log::Log(log::VerbosityTrace, "demux End");
  std::vector<std::string> unfinished;
  {
    std::lock_guard lock(mu_);
    for (const auto& [ns, state] : outs_) unfinished.push_back(ns);
    // A stream cut cleanly between blocks: namespaces the prelude promised
    // that never ended are missing too.
    for (const auto& ns : promised_) {
      if (!outs_.contains(ns)) unfinished.push_back(ns);
    }
  }
  if (!unfinished.empty()) {
    std::sort(unfinished.begin(), unfinished.end());
    return NewDemuxError(base::Sprintf("archive finished but contained files were unfinished (%v)", unfinished));
  }
  if (NamespaceChan) NamespaceChan->Close();
  return {};
}

// ---- Prioritizer ----

intents::IntentPtr Prioritizer::Get() {
  std::optional<std::string> ns = NamespaceChan->Recv();
  if (!ns) return nullptr;
  intents::IntentPtr intent = mgr ? mgr->IntentForNamespace(*ns) : nullptr;
  if (!intent) {
    NamespaceErrorChan->Send(base::Errorf("no intent for namespace %v", *ns));
    return nullptr;
  }
  if (intent->BSONFile) intent->BSONFile->Open();
  if (intent->IsOplog()) {
    NamespaceErrorChan->Send(base::ErrEOF());
    return nullptr;
  }
  if (!NamespaceErrorChan->Send(base::Error{})) return nullptr;
  return intent;
}

// ---- RegularCollectionReceiver ----

struct RegularCollectionReceiver::Link {
  // Lengths and written counts, alternately.
  base::Chan<int64_t> len{0};
  // The reader's buffer for the next document.
  base::Chan<std::span<char>> buf{0};
};

namespace {

// The demultiplexer's half of a receiver.
class regularCollectionSender : public DemuxOut {
 public:
  explicit regularCollectionSender(std::shared_ptr<RegularCollectionReceiver::Link> link) : link_(std::move(link)) {}

  base::IoResult Write(std::string_view doc) override {
    auto size = static_cast<int64_t>(doc.size());
    if (!link_->len.Send(size)) return {0, Stopped()};
    std::optional<std::span<char>> buf = link_->buf.Recv();
    if (!buf) return {0, Stopped()};
    if (buf->size() < doc.size()) {
      return {0, base::Errorf("readbuf is not large enough for incoming BodyBSON (%v<%v)",
                              static_cast<int64_t>(buf->size()), size)};
    }
    std::memcpy(buf->data(), doc.data(), doc.size());
    if (!link_->len.Send(size)) return {0, Stopped()};
    return {doc.size(), {}};
  }

  base::Error Close() override {
    link_->len.Close();
    return {};
  }

  void Abort(const base::Error& err) override { link_->len.Close(err); }
  bool HoldsReader() const override { return true; }

 private:
  base::Error Stopped() const {
    base::Error reason = link_->buf.Reason();
    return reason ? reason : base::NewError("the collection's reader has stopped");
  }

  std::shared_ptr<RegularCollectionReceiver::Link> link_;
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
  if (!partialReadBuf_.empty()) {
    size_t n = std::min(buf.size(), partialReadBuf_.size());
    std::memcpy(buf.data(), partialReadBuf_.data(), n);
    partialReadBuf_ = partialReadBuf_.subspan(n);
    pos_.fetch_add(static_cast<int64_t>(n));
    return {n, {}};
  }
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(open_mu_);
    link = link_;
  }
  if (!link) return {0, base::Errorf("archive data of %v read before it was opened", NamespaceText())};

  std::optional<int64_t> length = link->len.Recv();
  if (!length) {
    link->buf.Close();
    base::Error reason = link->len.Reason();
    return {0, reason ? reason : base::ErrEOF()};
  }
  if (*length > kMaxItemSize) {
    base::Error err = base::Errorf("incomming buffer size is too big %v", *length);
    link->buf.Close(err);  // the sender must not wait for a buffer
    return {0, err};
  }
  const auto want = static_cast<size_t>(*length);
  const bool own = buf.size() >= want;
  std::span<char> target;
  if (own) {
    target = buf;
  } else if (partialReadArray_.size() >= want) {
    target = partialReadArray_.first(want);
  }
  // An empty target makes the sender fail the stream; the reader must not
  // wait for it.
  if (!link->buf.Send(target)) return {0, base::NewError("the archive demultiplexer has stopped")};
  if (target.empty()) {
    return {0, base::Errorf("archive data of %v needs a read buffer of %v bytes, but none is lent",
                            NamespaceText(), *length)};
  }
  std::optional<int64_t> count = link->len.Recv();
  if (!count) {
    base::Error reason = link->len.Reason();
    return {0, reason ? reason : base::NewError("the archive demultiplexer has stopped")};
  }
  if (own) {
    pos_.fetch_add(*count);
    return {static_cast<size_t>(*count), {}};
  }
  if (*count != *length) return {0, base::NewError("regularCollectionSender didn't send what it said it would")};
  size_t n = std::min(buf.size(), want);
  std::memcpy(buf.data(), target.data(), n);
  partialReadBuf_ = target.subspan(n);
  pos_.fetch_add(static_cast<int64_t>(n));
  return {n, {}};
}

const base::Error& ErrReaderStopped() {
  static const base::Error err = base::NewError("the collection's reader has stopped");
  return err;
}

base::Error RegularCollectionReceiver::Close() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(open_mu_);
    link = link_;
  }
  if (link) {
    // After a whole namespace both queues are closed already, and this does
    // nothing.
    link->buf.Close(ErrReaderStopped());
    link->len.Close(ErrReaderStopped());
  }
  return {};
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

SpecialCollectionCache::SpecialCollectionCache(const intents::IntentPtr& intent)
    : state_(std::make_shared<State>()) {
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
