// Reading the namespace blocks of an archive on one thread and handing each
// namespace's documents to its consumer: a special collection is cached whole,
// an unwanted namespace is discarded, every other collection is passed
// document by document to the worker that restores it. A namespace without a
// consumer is announced on a queue; whoever answers registers one for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "base/io.h"
#include "common/archive/crc64.h"
#include "common/archive/parser.h"
#include "common/archive/prelude.h"
#include "common/intents/intent.h"
#include "common/intents/manager.h"

namespace common::archive {

// The facts behind an "error demultiplexing archive; ..." error.
struct DemuxError : base::ErrorDetail {
  std::string Msg;
  base::Error Err;  // may be empty
};

// "error demultiplexing archive; <msg>", with " ( <cause> )" when there is a
// cause, which stays reachable as the error's cause.
base::Error NewDemuxError(std::string msg, base::Error err = {});

// Where the demultiplexer puts one namespace's documents. Called on the
// demultiplexer thread only.
class DemuxOut {
 public:
  virtual ~DemuxOut() = default;
  // One whole document; the bytes are valid only during the call.
  virtual base::IoResult Write(std::string_view doc) = 0;
  // A block of this namespace has ended (the next header has arrived): what
  // the consumer holds back is handed on before the stream moves to another
  // block. An error fails the stream.
  virtual base::Error BlockEnd() { return {}; }
  // The namespace's end block has passed and its checksum agreed. An error
  // fails the stream: the consumer could not take its last documents.
  virtual base::Error Close() = 0;
  // The stream has failed: whoever waits on this consumer learns `err`.
  virtual void Abort(const base::Error& err) = 0;
  // A cache of a special collection, which the restore reads before the
  // first regular collection arrives.
  virtual bool IsSpecialCache() const { return false; }
  // A reader on another thread takes the documents: the stream cannot go past
  // a block of this namespace before that reader has taken its data.
  virtual bool HoldsReader() const { return false; }
};

// The most the archive header's number of concurrent collections may raise
// the restore's parallelism to: the header comes from the file, and each
// parallel collection costs threads and a 16 MiB buffer.
constexpr int kMaxConcurrentCollections = 64;

struct ArchiveParallelism {
  int NumParallelCollections = 0;
  int NumInsertionWorkers = 0;
  bool Raised = false;  // the header raised the parallel collections
  int HeaderValue = 0;  // the header's number after the cap
};

// The restore's counts once the archive header is taken into account: a
// header number (at most kMaxConcurrentCollections) greater than the parallel
// collections raises them to it, and the insertion workers to at least it;
// nothing is ever lowered.
ArchiveParallelism ApplyHeaderConcurrency(int32_t header_concurrent_collections, int num_parallel_collections,
                                          int num_insertion_workers);

class Prioritizer;

// What a regular collection's receiver closes early with: the demultiplexer's
// error then carries it as its cause.
const base::Error& ErrReaderStopped();

class Demultiplexer : public ParserConsumer {
 public:
  // `in` is positioned right behind the prelude's terminator. Every namespace
  // of `prelude` must be seen and ended before the stream ends.
  Demultiplexer(std::shared_ptr<base::Reader> in, std::shared_ptr<const archive::Prelude> prelude);
  Demultiplexer(const Demultiplexer&) = delete;
  Demultiplexer& operator=(const Demultiplexer&) = delete;

  // Reads every block to the end of the stream, on a thread of its own. On
  // failure every waiting party is released with the error: the announcement
  // queues are closed with it and every registered consumer is aborted.
  base::Error Run();

  base::Error HeaderBSON(std::string_view doc) override;
  base::Error BodyBSON(std::string_view doc) override;
  base::Error End() override;

  // Registers the consumer of a namespace (replacing an earlier one) with a
  // fresh checksum. Before Run, or while the demultiplexer waits for the answer
  // to an announcement. After Run has returned the consumer is aborted at once.
  void Open(const std::string& ns, std::shared_ptr<DemuxOut> out);

  // A prioritizer over this demultiplexer's announcement queues.
  std::shared_ptr<Prioritizer> NewPrioritizer(intents::Manager* mgr);

  // The error Run failed with; empty while it runs and after a clean end.
  base::Error Failure() const;
  // Whether Run has returned.
  bool Finished() const;
  // Waits until Run has returned and gives its result.
  base::Error Wait() const;

  std::shared_ptr<base::Reader> In;
  // Set by the caller before Run (and left alone afterwards): the
  // announcement queue (room for one) and the answer queue (unbuffered). The
  // announcement queue is closed once announcements stop.
  std::shared_ptr<base::Chan<std::string>> NamespaceChan;
  std::shared_ptr<base::Chan<base::Error>> NamespaceErrorChan;
  // Set by the caller before Run (optional): called before a namespace is
  // announced, with the number of namespaces whose readers hold them open
  // (see DemuxOut::HoldsReader), so that the answering side can make room
  // for one more. An error fails the stream.
  std::function<base::Error(size_t open_readers)> BeforeAnnounce;

 private:
  struct Namespace {
    std::shared_ptr<DemuxOut> out;
    Crc64 hash;
    int64_t length = 0;
  };

  base::Error Announce(const std::string& ns);
  // Looks up the consumer of currentNamespace_ into current_.
  void FindCurrent();

  // outs, hashes and lengths of the registered namespaces, and the namespaces
  // the prelude promised that have not ended yet.
  mutable std::mutex mu_;
  mutable std::condition_variable done_cv_;
  std::map<std::string, Namespace> outs_;
  std::set<std::string> promised_;
  bool finished_ = false;
  base::Error failure_;

  // Demultiplexer thread only.
  std::string currentNamespace_;
  // The registered state of currentNamespace_, or null. Only this thread
  // removes namespaces, and other threads register consumers only while it
  // waits for an announcement's answer, so the entry outlives the block.
  Namespace* current_ = nullptr;
  bool announcing_ = true;  // until an answer stops the announcements
  // Namespaces whose end block has passed: the stream may not bring them
  // back, or their intent would be handed out a second time.
  std::set<std::string> ended_;
};

// Hands out the intents in the order the stream announces their namespaces.
// Called by the intent manager's Pop under its lock; Get blocks until the next
// announcement.
class Prioritizer : public intents::IntentPrioritizer {
 public:
  Prioritizer(std::shared_ptr<base::Chan<std::string>> namespace_chan,
              std::shared_ptr<base::Chan<base::Error>> namespace_error_chan, intents::Manager* mgr)
      : NamespaceChan(std::move(namespace_chan)), NamespaceErrorChan(std::move(namespace_error_chan)), mgr(mgr) {}

  intents::IntentPtr Get() override;
  void Finish(const intents::IntentPtr&) override {}

  std::shared_ptr<base::Chan<std::string>> NamespaceChan;
  std::shared_ptr<base::Chan<base::Error>> NamespaceErrorChan;
  intents::Manager* mgr;  // not owned: the manager owns its prioritizer
};

// A document per hand-over, three thread rendezvous each, held an archive
// restore to about 25,000 documents a second; a batch per hand-over lets the
// demultiplexer alone pass over 1 GB/s of 1 KiB documents to its readers
// (bench/archive/demux_bench).
//
// How much of a regular collection the demultiplexer holds for its reader:
// documents are gathered into batches of about kReceiverBatchBytes (a single
// larger document makes a batch of its own) and at most
// kReceiverQueuedBatches wait for the reader beside the one it reads and the
// one being filled; at every block end the demultiplexer waits until the
// reader has taken all of them.
constexpr size_t kReceiverBatchBytes = size_t{1} << 20;
constexpr size_t kReceiverQueuedBatches = 1;
// The most input held for one reader that reads nothing.
constexpr size_t kReceiverMaxBufferedBytes = (kReceiverQueuedBatches + 2) * kReceiverBatchBytes;
// The batches live only while their namespace is open: at its end block the
// demultiplexer keeps none for reuse, and the reader frees the last one it
// read once it meets the end (or the stream's failure, or its own Close). An
// archive of thousands of namespaces thus costs the memory of those open at
// once, not of all it held.

// A regular collection's data, read by one thread. The demultiplexer thread
// hands over whole batches of documents (see kReceiverBatchBytes); Read
// copies out of the batch at hand and may return fewer bytes than asked.
// Batches handed over before the stream failed are read first; then the
// failure is the read's error.
class RegularCollectionReceiver : public intents::file, public intents::FileNeedsIOBuffer {
 public:
  RegularCollectionReceiver(const intents::IntentPtr& intent, std::shared_ptr<Demultiplexer> demux)
      : Intent(intent), Demux(std::move(demux)) {}

  // The first call registers with the demultiplexer; later calls do nothing.
  base::Error Open() override;
  // The end of the namespace reads as base::ErrEOF(); a failed stream as its
  // error.
  base::IoResult Read(std::span<char> buf) override;
  int64_t Pos() override { return pos_.load(); }
  // A reader that stops before the namespace's end releases the
  // demultiplexer, whose next hand-over to it then fails the stream with
  // ErrReaderStopped(). May be called from any thread.
  base::Error Close() override;
  base::IoResult Write(std::string_view) override { return {0, {}}; }
  // The batches are the receiver's own: a lent buffer is accepted and left
  // untouched.
  void TakeIOBuffer(std::span<char>) override {}
  void ReleaseIOBuffer() override {}
  // Bytes of batch buffers the receiver holds: handed over and not read yet,
  // kept for reuse, and the one being read. None once a Read has returned
  // the namespace's end or the error that ends it (the stream's failure, or
  // the reader's own Close). Reading thread only, or once reading has ended.
  size_t HeldBytes() const;

  std::weak_ptr<intents::Intent> Intent;  // the intent owns this file
  std::shared_ptr<Demultiplexer> Demux;

  struct Link;  // the batch queue shared with the sender

 private:
  std::string NamespaceText() const;

  mutable std::mutex open_mu_;
  std::shared_ptr<Link> link_;  // set by the first Open, guarded by open_mu_
  // Reading thread only: the batch being read and how far.
  std::string batch_;
  size_t offset_ = 0;
  std::atomic<int64_t> pos_{0};
};

// A special collection (users, roles, version, legacy indexes) held whole in
// memory while the stream is read. Reading it before its end block has passed
// fails; so does reading it after the stream failed.
class SpecialCollectionCache : public intents::file {
 public:
  explicit SpecialCollectionCache(const intents::IntentPtr& intent);

  // Registers the cache with the demultiplexer under its intent's namespace.
  void Register(Demultiplexer& demux);
  // The consumer half, for Demultiplexer::Open.
  std::shared_ptr<DemuxOut> Out() const;

  base::Error Open() override;
  base::IoResult Read(std::span<char> buf) override;
  int64_t Pos() override;
  // Sets the intent's Size to the bytes not yet read.
  base::Error Close() override;
  // Appends (the tools do not call it).
  base::IoResult Write(std::string_view data) override;

  // Whether the namespace's end block has passed.
  bool Ended() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A namespace the restore does not want: its documents are counted into the
// checksum and dropped.
class MutedCollection : public intents::file, public DemuxOut {
 public:
  base::IoResult Write(std::string_view doc) override { return {doc.size(), {}}; }
  base::Error Close() override { return {}; }
  void Abort(const base::Error&) override {}
  base::Error Open() override { return {}; }
  base::IoResult Read(std::span<char>) override { return {0, base::ErrEOF()}; }
  int64_t Pos() override { return 0; }
};

// The archive a restore reads: its stream, the prelude read from it and the
// demultiplexer over the rest.
struct Reader {
  std::shared_ptr<base::ReadCloser> In;
  std::shared_ptr<Demultiplexer> Demux;
  std::shared_ptr<archive::Prelude> Prelude;
};

}  // namespace common::archive
