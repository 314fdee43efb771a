// The collection restorer's outer part: restore routines take intents from the
// manager and restore each collection (existence, drop, metadata, creation,
// documents, indexes). The documents go through collection_pipeline.cpp.
#include "zarvorestore/collection_restorer.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/chan.h"
#include "base/cleanup.h"
#include "base/out_of_memory.h"
#include "common/log/log.h"
#include "common/util/util.h"
#include "zarvorestore/archive_mode.h"
#include "zarvorestore/first_error.h"

namespace zarvorestore {

using common::intents::IntentPtr;
using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityInfo;
using common::log::VerbosityTrace;

// The restore routines of a run. Besides those the run starts, an archive's
// demultiplexer may ask for another one while the run is under way (see
// routineStarter in archive_mode.h), up to `limit` in all.
struct CollectionRestorer::routinePool {
  explicit routinePool(size_t limit) : limit(limit), results(limit) {}
  const size_t limit;
  // One result per routine; room for all, so that no routine waits on it.
  base::Chan<base::Error> results;

  std::mutex mu;
  // Guarded by mu.
  std::vector<std::thread> threads;
  size_t live = 0;  // routines started that have not sent their result
  // Every result is in: no routine may start any more. (After a failure the
  // run's stop signal says so.)
  bool closed = false;

  // Starts one more routine running body(id); a thread that cannot start is
  // an error, not the end of the process. Caller holds mu.
  base::Error StartLocked(const std::function<void(int)>& body) {
    int id = static_cast<int>(threads.size());
    ++live;
    try {
      threads.emplace_back(body, id);
    } catch (const std::system_error& e) {
      --live;
      return base::Errorf("cannot start a restore routine: %v", e.what());
    }
    return {};
  }
};

CollectionRestorer::CollectionRestorer(Server& server, CollectionRestoreOptions options,
                                       common::intents::Manager& manager, common::progress::Manager& progressManager,
                                       CollectionCommands& commands, std::shared_ptr<StopSignal> stop,
                                       ArchiveInput* archive)
    : server_(server),
      options_(std::move(options)),
      manager_(manager),
      progressManager_(progressManager),
      commands_(commands),
      stop_(std::move(stop)),
      archive_(archive) {}

CollectionRestorer::~CollectionRestorer() {
  if (!routines_) return;
  std::vector<std::thread> threads;
  {
    // No routine starts any more: RestoreIntents has removed the starter.
    std::lock_guard lock(routines_->mu);
    threads = std::move(routines_->threads);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

// Restores the intents the manager hands out, one after another, until none
// is left, the interrupt came, one failed, or another routine's failure
// stopped the run. The routines lend no read buffer: the only data files that
// would take one, the archive's receivers, read through batches of their own
// (a buffer per routine would cost 16 MiB each for nothing).
base::Error CollectionRestorer::restoreRoutineLoop() {
  for (;;) {
    // Once another routine failed, no routine starts another collection.
    if (stop_->Failed()) return {};
    IntentPtr intent = manager_.Pop();
    if (!intent) return {};
    // After the first interrupt no collection starts; one that finished
    // before it does not make the run fail.
    // A collection that runs out of memory fails as any other: its archive
    // data is released and the run ends with its error.
    base::Error err = stop_->Interrupted() ? common::util::ErrTerminated()
                                           : base::OutOfMemoryAsError([&] { return RestoreIntent(intent); });
    if (err) {
      if (archive_) archive_->releaseArchiveData(intent);
      return err.SameAs(common::util::ErrTerminated()) ? err : base::Errorf("%v: %v", intent->Namespace(), err);
    }
    manager_.Finish(intent);
  }
}

base::Error CollectionRestorer::RestoreIntents() {
  if (base::Error err = progressManager_.Start()) return err;
  base::ScopeGuard stopProgress([this] { progressManager_.Stop(); });

  int32_t parallel = options_.NumParallelCollections;
  Logf(VerbosityDetail, "restoring up to %v collections in parallel", parallel);

  if (parallel <= 0 && !archive_) return restoreRoutineLoop();

  // More routines than collections would have nothing to do, and each costs
  // a thread. An archive restored with
  // no parallelism still needs a routine of its own: the stream may need a
  // second reader before the first namespace has ended.
  size_t initial = parallel > 0 ? static_cast<size_t>(parallel) : 1;
  const int64_t collectionIntents = options_.collectionIntents;
  if (collectionIntents >= 0) initial = std::max<size_t>(1, std::min(initial, static_cast<size_t>(collectionIntents)));
  size_t limit = initial;
  // An archive may interleave more namespaces than there are routines: each
  // open namespace needs a reader before the stream can go past it. At most
  // one per collection, and one to answer for the oplog or a namespace
  // without an intent.
  if (archive_ && collectionIntents >= 0) limit = std::max(limit, static_cast<size_t>(collectionIntents) + 1);
  auto pool = std::make_shared<routinePool>(limit);
  routines_ = pool;

  std::function<void(int)> routine = [this, pool](int id) {
    base::Error result = base::OutOfMemoryAsError([this, id] {
      Logf(VerbosityTrace, "starting restore routine with id=%v", id);
      base::Error err = restoreRoutineLoop();
      if (!err) Logf(VerbosityTrace, "ending restore routine with id=%v, no more work to do", id);
      return err;
    });
    {
      std::lock_guard lock(pool->mu);
      --pool->live;
    }
    pool->results.Send(result);
  };

  if (archive_) {
    // Installed before any routine starts: the stream may need a second
    // reader as soon as the first routine holds its namespace.
    archive_->SetRoutineStarter([pool, routine, stop = stop_](size_t open) -> base::Error {
      std::lock_guard lock(pool->mu);
      // A routine that holds no open namespace will take the next one; after
      // a failure no routine starts.
      if (pool->closed || stop->Failed() || open < pool->live) return {};
      if (pool->threads.size() >= pool->limit) {
        return base::Errorf("%v namespaces are open at once, more than the archive has collections", open + 1);
      }
      return pool->StartLocked(routine);
    });
  }
  // An error that only follows from another stops the other collections at
  // their next document, and the routines are waited for, since the error
  // that says more is on its way. A real error ends the run: it is cut off,
  // so that nothing waits on the server any more, and nothing is waited for.
  FirstError first;
  auto decided = [&](const base::Error& err) {
    if (!first.Offer(err)) return false;
    if (!first.Real()) {
      stop_->Fail();
      return false;
    }
    stop_->CutOff();
    return true;
  };
  bool done = false;
  {
    std::lock_guard lock(pool->mu);
    base::Error err;
    while (pool->threads.size() < initial && !err) err = pool->StartLocked(routine);
    done = decided(err);
  }

  size_t received = 0;
  while (!done) {
    {
      std::lock_guard lock(pool->mu);
      if (received == pool->threads.size()) {
        pool->closed = true;
        break;
      }
    }
    auto r = pool->results.Recv();
    ++received;
    done = r && decided(*r);
  }
  if (archive_) archive_->SetRoutineStarter(nullptr);
  if (done) return first.Get();  // the destructor waits for the routines still ending
  for (auto& t : pool->threads) t.join();
  return first.Get();
}

base::Error CollectionRestorer::RestoreIntent(const IntentPtr& intent) {
  std::string ns = intent->Namespace();
  auto existsOr = commands_.CollectionExists(*intent);
  if (!existsOr) return base::Errorf("error reading database: %v", existsOr.error());
  bool exists = *existsOr;

  if (!options_.safety && !options_.Drop && exists) {
    Logf(VerbosityAlways, "restoring to existing collection %v without dropping", ns);
    Log(VerbosityAlways, "Important: restored data will be inserted without raising errors; check your server log");
  }
  bson::D options;
  std::vector<IndexDocument> indexes;
  std::string suffix;
  if (!intent->MetadataFile) {
    suffix = "with no metadata";
    auto db = options_.dbCollectionIndexes.find(intent->DB);
    if (db != options_.dbCollectionIndexes.end()) {
      auto coll = db->second.find(intent->C);
      if (coll != db->second.end()) {
        indexes = coll->second;  // a copy: creating them sets their namespace
        Log(VerbosityAlways, "no metadata; falling back to system.indexes");
      }
    }
  } else {
    suffix = "using options from metadata";
    if (base::Error err = intent->MetadataFile->Open()) return err;
    Logf(VerbosityAlways, "reading metadata for %v from %v", ns, intent->MetadataLocation);
    auto text = base::ReadAll(*intent->MetadataFile);
    base::Error closed = intent->MetadataFile->Close();
    if (!text) {
      base::IgnoreError(closed, "the read error says what went wrong with the file");
      return base::Errorf("error reading metadata from %v: %v", intent->MetadataLocation, text.error());
    }
    // A file that cannot be closed may not have given all it holds.
    if (closed) return base::Errorf("error reading metadata from %v: %v", intent->MetadataLocation, closed);
    auto meta = MetadataFromJSON(*text);
    if (!meta) return base::Errorf("error parsing metadata from %v: %v", intent->MetadataLocation, meta.error());
    if (meta->Options) options = std::move(*meta->Options);
    indexes = std::move(meta->Indexes);
    if (options_.NoOptionsRestore) {
      Log(VerbosityInfo, "not restoring collection options");
      suffix = "with no collection options";
      options.clear();
    }
  }

  // The metadata is read and checked before anything is dropped: a
  // collection dropped for a metadata file that then fails would be left
  // empty.
  if (options_.Drop) {
    if (exists) {
      if (intent->C.starts_with("system.")) {
        Logf(VerbosityAlways, "cannot drop system collection %v, skipping", ns);
      } else {
        // A collection dropped after the interrupt would be left empty.
        if (stop_->Interrupted()) return common::util::ErrTerminated();
        Logf(VerbosityInfo, "dropping collection %v before restoring", ns);
        if (base::Error err = commands_.DropCollection(*intent)) return err;
        exists = false;
      }
    } else {
      Logf(VerbosityDetail, "collection %v doesn't exist, skipping drop command", ns);
    }
  }

  if (!exists) {
    Logf(VerbosityInfo, "creating collection %v %s", ns, suffix);
    Logf(VerbosityTrace, "using collection options: %#v", bson::Value(options));
    if (base::Error err = commands_.CreateCollection(*intent, options)) {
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
    } else if (base::Error closed = intent->BSONFile->Close(); closed && !restored.err) {
      // Every document was read, but a file that cannot be closed may not
      // have given all it holds.
      restored.err = closed;
    } else {
      base::IgnoreError(closed, "the restore's own error says what went wrong");
    }
    if (restored.err) return base::Errorf("error restoring from %v: %v", intent->Location, restored.err);
    count = restored.count;
  }

  if (!indexes.empty() && !options_.NoIndexRestore) {
    Logf(VerbosityAlways, "restoring indexes for collection %v from metadata", ns);
    if (base::Error err = commands_.CreateIndexes(*intent, indexes)) {
      return base::Errorf("error creating indexes for %v: %v", ns, err);
    }
  } else {
    Log(VerbosityAlways, "no indexes to restore");
  }
  Logf(VerbosityAlways, "finished restoring %v (%v %v)", ns, count, count == 1 ? "document" : "documents");
  return {};
}

}  // namespace zarvorestore
