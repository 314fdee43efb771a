// The collection restorer: restore routines take intents from the intent
// manager and restore each collection (existence, drop, metadata, creation,
// documents, indexes); a collection's documents go from a document reader
// through insertion workers to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/intents/manager.h"
#include "common/progress/manager.h"
#include "zarvorestore/metadata.h"
#include "zarvorestore/server.h"
#include "zarvorestore/stop_signal.h"

namespace zarvorestore {

class ArchiveInput;

// The most insertion workers a collection gets, whatever the options ask.
constexpr int kMaxInsertionWorkers = 64;

// The pause after starting insertion worker i (from 0): i × 10 ms, but no
// more than a quarter of a second for all the workers together.
std::chrono::milliseconds insertionWorkerPause(int i);

// What the restorer reads of the run's settings and options: fixed before it
// is made (an archive's header has raised the counts by then).
struct CollectionRestoreOptions {
  int32_t NumParallelCollections = 0;  // up to 0: the intents one after another on the calling thread
  int32_t NumInsertionWorkers = 0;     // at least one runs
  bool MaintainInsertionOrder = false;
  bool StopOnError = false;
  bool Drop = false;
  bool NoOptionsRestore = false;
  bool NoIndexRestore = false;
  int32_t BulkBufferSize = 1000;  // documents per bulk insert
  bool objCheck = false;
  std::optional<WriteSafety> safety;  // absent: unacknowledged
  // Index definitions from the legacy system.indexes files, for the
  // collections without metadata.
  std::map<std::string, collectionIndexes, std::less<>> dbCollectionIndexes;
  // The number of collections the run restores (its regular intents), or -1
  // when not known: no more restore routines start than there are.
  int64_t collectionIntents = -1;
};

// Not thread-safe by itself: one thread calls RestoreIntents, or
// RestoreCollectionToDB once the routines have ended. The routines it starts
// share the intent manager (popped and finished by them), the progress
// manager (their bars attached and detached), the collection commands and
// the stop signal, each safe from any thread; the rest is fixed at
// construction. Everything given must outlive the restorer, except the stop
// signal, which a reader left waiting on standard input keeps alive. A run
// that failed may leave routines running (see RestoreIntents): the restorer's
// destructor waits for them, so a process that cannot wait ends without it.
class CollectionRestorer {
 public:
  // archive: the run's archive input, or null without --archive.
  CollectionRestorer(Server& server, CollectionRestoreOptions options, common::intents::Manager& manager,
                     common::progress::Manager& progressManager, CollectionCommands& commands,
                     std::shared_ptr<StopSignal> stop, ArchiveInput* archive);
  CollectionRestorer(const CollectionRestorer&) = delete;
  CollectionRestorer& operator=(const CollectionRestorer&) = delete;
  // Waits for the routines a failed RestoreIntents left running.
  ~CollectionRestorer();

  // Starts the progress manager and restores every intent the manager hands
  // out: on NumParallelCollections restore routines, or one after another
  // without them. The first real error (see first_error.h), prefixed with
  // the namespace. That error cuts the run off (StopSignal::CutOff: no
  // routine starts another collection, the collections under way are
  // cancelled and every session of the run is stopped) and is returned at
  // once, while the other routines may still be ending; otherwise, after an
  // interrupt too, every routine is waited for.
  base::Error RestoreIntents();
  // One collection: its metadata, drop, creation, documents and indexes.
  base::Error RestoreIntent(const common::intents::IntentPtr& intent);

  // Streams a data file (opened by the caller) into db.collection. The first
  // insertion worker that stops with an error (under --stopOnError, a lost
  // connection, an invalid object) fails the collection at once: the
  // other workers' sessions are stopped, so none of them waits on the
  // server, and the reader is stopped too.
  struct collectionResult {
    int64_t count = 0;  // documents read and handed to the workers
    base::Error err;
    // The reader still waits on standard input and holds the file (after an
    // error only); the caller must then leave the file open.
    bool readerRunning = false;
  };
  collectionResult RestoreCollectionToDB(const std::string& db, const std::string& collection,
                                         std::shared_ptr<common::intents::file> data, int64_t fileSize);

 private:
  struct routinePool;  // the routines RestoreIntents starts (collection_restorer.cpp)

  // The loop of a restore routine, and of the serial mode.
  base::Error restoreRoutineLoop();

  // Fixed after construction.
  Server& server_;
  const CollectionRestoreOptions options_;
  common::intents::Manager& manager_;
  common::progress::Manager& progressManager_;
  CollectionCommands& commands_;
  const std::shared_ptr<StopSignal> stop_;
  ArchiveInput* const archive_;

  // Set by RestoreIntents on the calling thread.
  std::shared_ptr<routinePool> routines_;
  // Shared by the routines: the run has said that a collection got fewer
  // insertion workers than asked for.
  std::atomic<bool> fewerWorkersSaid_{false};
};

}  // namespace zarvorestore
