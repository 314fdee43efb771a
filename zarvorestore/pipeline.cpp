// The collection pipeline: restore routines take intents from the manager; for
// each collection one document reader feeds a 16-slot queue that insertion
// workers drain into bulk inserts.
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "base/chan.h"
#include "common/db/bson_source.h"
#include "common/db/connection_error.h"
#include "common/log/log.h"
#include "common/progress/bar.h"
#include "common/progress/progressor.h"
#include "common/util/util.h"
#include "platform/bson/codec.h"
#include "zarvorestore/archive_mode.h"
#include "zarvorestore/doc_queue.h"
#include "zarvorestore/restore.h"

namespace zarvorestore {

using common::intents::IntentPtr;
using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityInfo;
using common::log::VerbosityTrace;

namespace {

// Lends IO buffers to data files that read through one, one buffer per
// routine, made on first need.
class ioBufferLender {
 public:
  // An allocation that fails (a 32-bit process short of address space) is
  // the collection's error.
  base::Error Lend(const IntentPtr& intent) {
    auto* needs = dynamic_cast<common::intents::FileNeedsIOBuffer*>(intent->BSONFile.get());
    if (!needs) return {};
    if (!buf_) {
      try {
        // Not zeroed: pages the documents never reach are never touched.
        buf_ = std::make_unique_for_overwrite<char[]>(common::intents::kIOBufferSize);
      } catch (const std::bad_alloc&) {
        return base::Errorf("cannot allocate a read buffer of %v bytes", common::intents::kIOBufferSize);
      }
    }
    needs->TakeIOBuffer(std::span<char>(buf_.get(), common::intents::kIOBufferSize));
    return {};
  }
  void TakeBack(const IntentPtr& intent) {
    if (auto* needs = dynamic_cast<common::intents::FileNeedsIOBuffer*>(intent->BSONFile.get())) {
      needs->ReleaseIOBuffer();
    }
  }

 private:
  std::unique_ptr<char[]> buf_;
};

}  // namespace

namespace {

// The restore routines of a run. Besides those the run starts, an archive's
// demultiplexer may ask for another one while the run is under way (see
// needRoutine), up to `limit` in all.
struct routinePool {
  explicit routinePool(size_t limit) : limit(limit), results(limit) {}
  const size_t limit;
  // One result per routine; room for all, so that no routine waits on it.
  base::Chan<base::Error> results;

  std::mutex mu;
  // Guarded by mu.
  std::vector<std::thread> threads;
  size_t live = 0;      // routines started that have not sent their result
  bool closed = false;  // no routine may start any more
};

// Starts one more routine running body(id); a thread that cannot start is
// an error, not the end of the process. Caller holds pool.mu.
base::Error startRoutineLocked(routinePool& pool, const std::function<void(int)>& body) {
  int id = static_cast<int>(pool.threads.size());
  ++pool.live;
  try {
    pool.threads.emplace_back(body, id);
  } catch (const std::system_error& e) {
    --pool.live;
    return base::Errorf("cannot start a restore routine: %v", e.what());
  }
  return {};
}

}  // namespace

base::Error ZarvoRestore::RestoreIntents() {
  progressManager = common::progress::CreateProgressManager();
  progressManager->Start();
  struct stopOnExit {
    common::progress::Manager& m;
    ~stopOnExit() { m.Stop(); }
  } stopper{*progressManager};

  int32_t parallel = OutputOptions->NumParallelCollections;
  Logf(VerbosityDetail, "restoring up to %v collections in parallel", parallel);

  if (parallel <= 0 && !archive) {
    ioBufferLender buffers;
    for (;;) {
      IntentPtr intent = manager->Pop();
      if (!intent) return {};
      // After the first interrupt no collection starts.
      if (Terminated()) return common::util::ErrTerminated();
      if (base::Error err = buffers.Lend(intent)) return base::Errorf("%v: %v", intent->Namespace(), err);
      if (base::Error err = RestoreIntent(intent)) {
        releaseArchiveData(intent);
        return base::Errorf("%v: %v", intent->Namespace(), err);
      }
      manager->Finish(intent);
      buffers.TakeBack(intent);
    }
  }

  // More routines than collections would have nothing to do, and each costs
  // a thread (and in archive mode a 16 MiB buffer). An archive restored with
  // no parallelism still needs a routine of its own: the stream may need a
  // second reader before the first namespace has ended.
  size_t initial = parallel > 0 ? static_cast<size_t>(parallel) : 1;
  if (collectionIntents >= 0) initial = std::max<size_t>(1, std::min(initial, static_cast<size_t>(collectionIntents)));
  size_t limit = initial;
  // An archive may interleave more namespaces than there are routines: each
  // open namespace needs a reader before the stream can go past it. At most
  // one per collection, and one to answer for the oplog or a namespace
  // without an intent.
  if (archive && collectionIntents >= 0) limit = std::max(limit, static_cast<size_t>(collectionIntents) + 1);
  auto pool = std::make_shared<routinePool>(limit);

  std::function<void(int)> routine = [this, pool](int id) {
    Logf(VerbosityTrace, "starting restore routine with id=%v", id);
    ioBufferLender buffers;
    base::Error result;
    for (;;) {
      // Once another routine failed, no routine starts another collection.
      if (abort_->load()) break;
      IntentPtr intent = manager->Pop();
      if (!intent) {
        Logf(VerbosityTrace, "ending restore routine with id=%v, no more work to do", id);
        break;
      }
      // After the first interrupt no collection starts; one that finished
      // before it does not make the run fail.
      if (Terminated()) {
        releaseArchiveData(intent);
        result = common::util::ErrTerminated();
        break;
      }
      if (base::Error err = buffers.Lend(intent)) {
        releaseArchiveData(intent);
        result = base::Errorf("%v: %v", intent->Namespace(), err);
        break;
      }
      if (base::Error err = RestoreIntent(intent)) {
        releaseArchiveData(intent);
        result = base::Errorf("%v: %v", intent->Namespace(), err);
        break;
      }
      manager->Finish(intent);
      buffers.TakeBack(intent);
    }
    {
      std::lock_guard lock(pool->mu);
      --pool->live;
    }
    pool->results.Send(result);
  };

  if (archive) {
    // Installed before any routine starts: the stream may need a second
    // reader as soon as the first routine holds its namespace.
    archive->routines->Set([pool, routine](size_t open) -> base::Error {
      std::lock_guard lock(pool->mu);
      // A routine that holds no open namespace will take the next one.
      if (pool->closed || open < pool->live) return {};
      if (pool->threads.size() >= pool->limit) {
        return base::Errorf("%v namespaces are open at once, more than the archive has collections", open + 1);
      }
      return startRoutineLocked(*pool, routine);
    });
  }
  base::Error first;
  {
    std::lock_guard lock(pool->mu);
    while (pool->threads.size() < initial && !first) first = startRoutineLocked(*pool, routine);
    if (first) {
      pool->closed = true;
      abort_->store(true);
    }
  }

  size_t received = 0;
  for (;;) {
    {
      std::lock_guard lock(pool->mu);
      if (received == pool->threads.size()) {
        pool->closed = true;
        break;
      }
    }
    auto r = pool->results.Recv();
    ++received;
    if (!r || !*r) continue;
    // A routine that merely saw the interrupt says less than the collection
    // the interrupt stopped: that one's error is kept when it comes.
    bool bare = r->SameAs(common::util::ErrTerminated());
    if (!first || (first.SameAs(common::util::ErrTerminated()) && !bare)) first = *r;
    // The run ends with this error: stop the other collections at their
    // next document, and wait for their threads, which use this run's state.
    if (!bare) abort_->store(true);
  }
  if (archive) archive->routines->Set(nullptr);
  for (auto& t : pool->threads) t.join();
  return first;
}

base::Error ZarvoRestore::RestoreIntent(const IntentPtr& intent) {
  std::string ns = intent->Namespace();
  auto existsOr = CollectionExists(*intent);
  if (!existsOr) return base::Errorf("error reading database: %v", existsOr.error());
  bool exists = *existsOr;

  if (!safety && !OutputOptions->Drop && exists) {
    Logf(VerbosityAlways, "restoring to existing collection %v without dropping", ns);
    Log(VerbosityAlways, "Important: restored data will be inserted without raising errors; check your server log");
  }
  bson::D options;
  std::vector<IndexDocument> indexes;
  std::vector<IndexDocument>* indexList = &indexes;
  std::string suffix;
  if (!intent->MetadataFile) {
    suffix = "with no metadata";
    auto db = dbCollectionIndexes.find(intent->DB);
    if (db != dbCollectionIndexes.end()) {
      auto coll = db->second.find(intent->C);
      if (coll != db->second.end()) {
        indexList = &coll->second;
        Log(VerbosityAlways, "no metadata; falling back to system.indexes");
      }
    }
  } else {
    suffix = "using options from metadata";
    if (base::Error err = intent->MetadataFile->Open()) return err;
    struct closeOnExit {
      common::intents::file& f;
      ~closeOnExit() { f.Close(); }
    } closer{*intent->MetadataFile};
    Logf(VerbosityAlways, "reading metadata for %v from %v", ns, intent->MetadataLocation);
    auto text = base::ReadAll(*intent->MetadataFile);
    if (!text) return base::Errorf("error reading metadata from %v: %v", intent->MetadataLocation, text.error());
    auto meta = MetadataFromJSON(*text);
    if (!meta) return base::Errorf("error parsing metadata from %v: %v", intent->MetadataLocation, meta.error());
    if (meta->Options) options = std::move(*meta->Options);
    indexes = std::move(meta->Indexes);
    if (OutputOptions->NoOptionsRestore) {
      Log(VerbosityInfo, "not restoring collection options");
      suffix = "with no collection options";
      options.clear();
    }
  }

  // The metadata is read and checked before anything is dropped: a
  // collection dropped for a metadata file that then fails would be left
  // empty.
  if (OutputOptions->Drop) {
    if (exists) {
      if (intent->C.starts_with("system.")) {
        Logf(VerbosityAlways, "cannot drop system collection %v, skipping", ns);
      } else {
        // A collection dropped after the interrupt would be left empty.
        if (Terminated()) return common::util::ErrTerminated();
        Logf(VerbosityInfo, "dropping collection %v before restoring", ns);
        if (base::Error err = DropCollection(*intent)) return err;
        exists = false;
      }
    } else {
      Logf(VerbosityDetail, "collection %v doesn't exist, skipping drop command", ns);
    }
  }

  if (!exists) {
    Logf(VerbosityInfo, "creating collection %v %s", ns, suffix);
    Logf(VerbosityTrace, "using collection options: %#v", bson::Value(options));
    if (base::Error err = CreateCollection(*intent, options)) {
      return base::Errorf("error creating collection %v: %v", ns, err);
    }
  } else {
    Logf(VerbosityInfo, "collection %v already exists - skipping collection create", ns);
  }

  int64_t count = 0;
  if (intent->BSONFile) {
    if (base::Error err = intent->BSONFile->Open()) return err;
    Logf(VerbosityAlways, "restoring %v from %v", ns, intent->Location);
    auto restored = RestoreCollectionToDB(intent->DB, intent->C, intent->BSONFile, intent->Size);
    if (restored.readerRunning) {
      // The reader still waits on standard input and holds the file: the run
      // ends with this error, and the file is left to it.
    } else {
      intent->BSONFile->Close();
    }
    if (restored.err) return base::Errorf("error restoring from %v: %v", intent->Location, restored.err);
    count = restored.count;
  }

  if (!indexList->empty() && !OutputOptions->NoIndexRestore) {
    Logf(VerbosityAlways, "restoring indexes for collection %v from metadata", ns);
    if (base::Error err = CreateIndexes(*intent, *indexList)) {
      return base::Errorf("error creating indexes for %v: %v", ns, err);
    }
  } else {
    Log(VerbosityAlways, "no indexes to restore");
  }
  Logf(VerbosityAlways, "finished restoring %v (%v %v)", ns, count, count == 1 ? "document" : "documents");
  return {};
}

std::chrono::milliseconds insertionWorkerPause(int i) {
  // i × 10 ms spreads the workers' first requests; the budget keeps many
  // workers from holding a collection back for seconds.
  constexpr int kStepMs = 10, kBudgetMs = 250;
  const int64_t spent = int64_t{kStepMs} * i * (i - 1) / 2;  // the pauses before this one
  return std::chrono::milliseconds(std::clamp<int64_t>(kBudgetMs - spent, 0, int64_t{kStepMs} * i));
}

namespace {

// What the reader and the workers of one collection share. Held by shared_ptr
// so that a reader left waiting on standard input keeps it alive.
struct collectionCtx {
  std::string db, collection;
  std::shared_ptr<common::intents::file> data;
  std::unique_ptr<common::db::BSONSource> source;
  DocQueue docs{16};
  std::atomic<int64_t> count{0};
  std::atomic<bool> terminated{false};
  std::atomic<bool> cancelled{false};
  std::shared_ptr<common::progress::countProgressor> progress;
  // Bytes the source has read from the data file, and bytes of the
  // documents handed to the inserters so far.
  std::atomic<int64_t> read{0};
  std::atomic<int64_t> handed{0};

  // The bar follows the documents handed to the inserters, not the data
  // file's position, which runs ahead by what the source has buffered (a
  // small file is read whole at once). The file's position is scaled by the
  // share of what was read that has been handed over, so that a compressed
  // file, whose position counts compressed bytes, ends at its size too.
  void UpdateProgress(int64_t docBytes) {
    int64_t h = handed.fetch_add(docBytes) + docBytes;
    int64_t r = read.load();
    if (r <= 0) return;
    progress->Set(static_cast<int64_t>(static_cast<double>(data->Pos()) * static_cast<double>(std::min(h, r)) /
                                       static_cast<double>(r)));
  }
};

// The data file as the source reads it, counting the bytes read.
class countingFile : public base::ReadCloser {
 public:
  countingFile(std::shared_ptr<common::intents::file> f, std::atomic<int64_t>& read) : f_(std::move(f)), read_(read) {}
  base::IoResult Read(std::span<char> buf) override {
    base::IoResult r = f_->Read(buf);
    read_.fetch_add(static_cast<int64_t>(r.n));
    return r;
  }
  base::Error Close() override { return {}; }

 private:
  std::shared_ptr<common::intents::file> f_;
  std::atomic<int64_t>& read_;
};

// Feeds the queue from the source until the source ends, the termination
// signal is seen, or the collection or the run is cancelled; then closes it.
// Documents go to the queue in batches (see DocQueue); the count covers
// those handed over.
void documentReader(collectionCtx& ctx, const TermSignal* term, const std::atomic<bool>& runAborted) {
  std::vector<std::string> batch(ctx.docs.MaxBatch());
  size_t n = 0, bytes = 0;
  auto handOver = [&](bool mayWait) {
    bool queued = (n == 0 && !mayWait) || ctx.docs.PushBatch(&batch, n, mayWait);
    if (queued) ctx.count.fetch_add(static_cast<int64_t>(n));
    n = bytes = 0;
    return queued;
  };
  for (;;) {
    // What is read so far goes to the workers before the reader may wait on
    // its input, so that documents arriving slowly (standard input) are not
    // held back.
    if (!ctx.source->NextIsBuffered() && !handOver(true)) break;
    auto doc = ctx.source->LoadNext();
    if (!doc) break;
    if (ctx.cancelled.load() || runAborted.load()) {
      n = 0;  // nobody will insert them
      break;
    }
    // An interrupt that lands while the collection is being dropped or
    // created must not leave it dropped and empty: the signal is honoured
    // from the second document on, so the first is always restored.
    if (term && term->Closed() && (n > 0 || ctx.count.load() > 0)) {
      Logf(VerbosityAlways, "terminating read on %v.%v", ctx.db, ctx.collection);
      ctx.terminated.store(true);
      break;
    }
    batch[n++].assign(*doc);
    bytes += doc->size();
    if ((n == batch.size() || bytes >= DocQueue::kBatchBytes) && !handOver(false)) break;
  }
  handOver(false);
  ctx.docs.Close();
}

// Drains the queue into bulk inserts until it is closed and empty, or the
// collection is cancelled; returns the error that ends the collection.
base::Error insertionWorker(collectionCtx& ctx, Session& session, int batch, bool stopOnError, bool check) {
  auto inserter = session.NewInserter(ctx.db, ctx.collection, batch, !stopOnError);
  std::vector<std::string> docs;
  for (;;) {
    size_t n = ctx.docs.PopBatch(&docs);
    if (ctx.cancelled.load()) return {};
    if (n == 0) {
      base::Error err = inserter->Flush();
      if (err && !common::db::IsConnectionError(err) && !stopOnError) {
        Logf(VerbosityAlways, "error: %v", err);
        return {};
      }
      return err;
    }
    for (size_t i = 0; i < n; ++i) {
      if (i > 0 && ctx.cancelled.load()) return {};
      if (check) {
        if (auto decoded = bson::UnmarshalD(docs[i]); !decoded) {
          return base::Errorf("invalid object: %v", decoded.error());
        }
      }
      if (base::Error err = inserter->Insert(docs[i])) {
        if (common::db::IsConnectionError(err) || stopOnError) return err;
        Logf(VerbosityAlways, "error: %v", err);
      }
      ctx.UpdateProgress(static_cast<int64_t>(docs[i].size()));
    }
  }
}

}  // namespace

ZarvoRestore::collectionResult ZarvoRestore::RestoreCollectionToDB(
    const std::string& db, const std::string& collection, std::shared_ptr<common::intents::file> data,
    int64_t fileSize) {
  auto sessionOr = SessionProvider->GetSession();
  if (!sessionOr) return {0, base::Errorf("error establishing connection: %v", sessionOr.error()), false};
  std::unique_ptr<Session> session = std::move(*sessionOr);
  session->SetSafety(safety);

  auto ctx = std::make_shared<collectionCtx>();
  ctx->db = db;
  ctx->collection = collection;
  ctx->data = data;
  try {
    ctx->source = common::db::BSONSource::Open(std::make_unique<countingFile>(data, ctx->read));
  } catch (const std::bad_alloc&) {
    // Its 16 MiB read buffer, in a 32-bit process short of address space.
    return {0, base::NewError("cannot allocate the read buffer of the data file"), false};
  }
  ctx->progress = common::progress::CreateCountProgressor(fileSize);

  auto bar = std::make_shared<common::progress::Bar>();
  bar->Name = base::Sprintf("%v.%v", db, collection);
  bar->BarLength = 24;
  bar->IsBytes = true;
  bar->Watching = ctx->progress;
  progressManager->Attach(bar);
  struct detachOnExit {
    common::progress::Manager& m;
    std::shared_ptr<common::progress::Bar> bar;
    ~detachOnExit() { m.Detach(bar); }
  } detacher{*progressManager, bar};

  // Without a worker nothing would drain the queue: at least one. Each
  // worker costs a thread, a connection and a bulk of up to 16 MiB, and
  // beyond kMaxInsertionWorkers the server, not the count, sets the pace.
  int n = OutputOptions->MaintainInsertionOrder
              ? 1
              : std::clamp(OutputOptions->NumInsertionWorkers, 1, kMaxInsertionWorkers);
  base::Chan<base::Error> results(static_cast<size_t>(n));

  std::shared_ptr<TermSignal> term = termChan;
  std::shared_ptr<std::atomic<bool>> runAborted = abort_;
  std::thread reader;
  try {
    reader = std::thread([ctx, term, runAborted] { documentReader(*ctx, term.get(), *runAborted); });
  } catch (const std::system_error& e) {
    return {0, base::Errorf("cannot start the document reader: %v", e.what()), false};
  }

  Logf(VerbosityDetail, "using %v insertion workers", n);
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(n));
  const int batch = ToolOptions->HiddenOptions->BulkBufferSize;
  const bool stopOnError = OutputOptions->StopOnError;
  const bool check = objCheck;
  base::Error first;
  auto stopCollection = [&ctx] {
    // The reader and the other workers stop, and are waited for before what
    // they use goes away.
    ctx->cancelled.store(true);
    ctx->docs.Close();
  };
  for (int i = 0; i < n; ++i) {
    std::shared_ptr<Session> copy = session->Copy();
    try {
      workers.emplace_back([ctx, copy, batch, stopOnError, check, &results] {
        results.Send(insertionWorker(*ctx, *copy, batch, stopOnError, check));
      });
    } catch (const std::system_error& e) {
      first = base::Errorf("cannot start an insertion worker: %v", e.what());
      stopCollection();
      break;
    }
    std::this_thread::sleep_for(insertionWorkerPause(i));
  }

  for (size_t i = 0; i < workers.size(); ++i) {
    auto r = results.Recv();
    if (r && *r && !first) {
      first = base::Errorf("insertion error: %v", *r);
      stopCollection();
    }
  }
  for (auto& w : workers) w.join();

  // A reader blocked on standard input cannot be woken: after an error it is
  // left to end with the process. Every other reader ends at its next read.
  bool readerRunning = false;
  if (first && dynamic_cast<stdinFile*>(data.get())) {
    reader.detach();
    readerRunning = true;
  } else {
    reader.join();
  }
  if (first) return {0, first, readerRunning};
  if (base::Error err = ctx->source->Err()) return {0, base::Errorf("reading bson input: %v", err), false};
  if (abort_->load() && !ctx->terminated.load()) {
    return {0, base::NewError("stopped after an error in another collection"), false};
  }
  return {ctx->count.load(), ctx->terminated.load() ? common::util::ErrTerminated() : base::Error(), false};
}

}  // namespace zarvorestore
