#include "common/archive/demux.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/out_of_memory.h"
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
    // Memory that runs out on the way (a batch for a receiver) fails the
    // stream like any other error, so that nobody waits for it.
    err = base::OutOfMemoryAsError([this] {
      Parser parser(*In);
      return parser.ReadAllBlocks(*this);
    });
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
        return NewDemuxError(base::Sprintf("special collection %v has not ended before namespace %v begins", name, ns));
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
    return NewDemuxError(
        "failed arranging a consumer for new namespace",
        NamespaceChan->Reason() ? NamespaceChan->Reason() : base::NewError("the announcement queue is closed"));
  }
  std::optional<base::Error> answer = NamespaceErrorChan->Recv();
  if (!answer) {
    return NewDemuxError("failed arranging a consumer for new namespace", base::NewError("the answer queue is closed"));
  }
  if (answer->SameAs(base::ErrEOF())) return *answer;
  if (*answer) return NewDemuxError("failed arranging a consumer for new namespace", *answer);
  return {};
}

void Demultiplexer::FindCurrent() {
  std::lock_guard lock(mu_);
  auto it = outs_.find(currentNamespace_);
  current_ = it == outs_.end() ? nullptr : &it->second;
}

base::Error Demultiplexer::HeaderBSON(std::string_view doc) {
  // The block before this header has ended: its reader takes what it holds
  // before the stream moves on.
  if (current_) {
    Namespace* previous = std::exchange(current_, nullptr);
    if (base::Error err = previous->out->BlockEnd()) return err;
  }
  auto header = DecodeNamespaceHeader(doc);
  if (!header) return NewDemuxError("header bson doesn't unmarshal as a collection header", header.error());
  log::Logf(log::VerbosityTrace, "demux namespaceHeader: %v",
            base::Sprintf("{%v %v %v %v}", header->Database, header->Collection, header->Eof, header->CRC));
  if (header->Collection.empty()) return NewDemuxError("collection header is missing a Collection");
  currentNamespace_ = header->Database + "." + header->Collection;
  if (ended_.contains(currentNamespace_)) {
    return NewDemuxError(base::Sprintf("namespace %v continues after its end block", currentNamespace_));
  }

  FindCurrent();
  if (!current_ && announcing_ && NamespaceChan && NamespaceErrorChan) {
    base::Error err = Announce(currentNamespace_);
    if (err.SameAs(base::ErrEOF())) {
      // No more announcements: later namespaces need a consumer already.
      // The answerer may have registered one for this namespace (the oplog).
      NamespaceChan->Close();
      announcing_ = false;
      FindCurrent();
      return {};
    }
    if (err) return err;
    FindCurrent();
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
    current_ = nullptr;
    ended_.insert(currentNamespace_);
    // A consumer that cannot take the namespace's last documents has lost
    // them: the stream fails as when a document cannot be written.
    if (base::Error err = out->Close()) return err;
    currentNamespace_.clear();
  }
  return {};
}

base::Error Demultiplexer::BodyBSON(std::string_view doc) {
  if (currentNamespace_.empty()) return NewDemuxError("collection data without a collection header");
  if (!current_) return NewDemuxError("no checksum for current namespace " + currentNamespace_);
  current_->hash.Update(doc);
  current_->length += static_cast<int64_t>(doc.size());
  return current_->out->Write(doc).err;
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
  if (intent->BSONFile) {
    // A receiver's Open registers it and cannot fail; any other data file
    // that cannot be opened leaves the namespace without a consumer, which
    // the stream must not pass over unseen.
    if (base::Error err = intent->BSONFile->Open()) {
      NamespaceErrorChan->Send(base::Errorf("opening the data of namespace %v: %v", *ns, err));
      return nullptr;
    }
  }
  if (intent->IsOplog()) {
    NamespaceErrorChan->Send(base::ErrEOF());
    return nullptr;
  }
  if (!NamespaceErrorChan->Send(base::Error{})) return nullptr;
  return intent;
}

}  // namespace common::archive
