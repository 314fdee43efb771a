// One run of zarvodump: the server-side checks (Init), the discovery of the
// intents, and the run in three phases: metadata, legacy indexes, users and
// roles first; the collections in parallel; the oplog. Each step is a unit
// of its own (settings.h, discovery.h, copy.h, metadata.h, oplog.h,
// archive_writer.h); the run calls them in order and holds what they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "common/db/session_provider.h"
#include "common/intents/manager.h"
#include "common/log/log.h"
#include "common/progress/manager.h"
#include "zarvodump/copy.h"
#include "zarvodump/settings.h"

namespace zarvodump {

struct Writer;

// Not thread-safe by itself: Init and Dump run on one thread, Terminate may
// come from the interrupt handler's. The dump routines of phase II share the
// session provider, the intent manager (popped and finished by them), the
// progress manager (their bars attached and detached) and the shutdown
// signal, each thread-safe; the settings are only read.
class ZarvoDump {
 public:
  // A run over validated settings and the session provider made from the same
  // options. startSignalHandler is called when phase II begins: from then on
  // interrupts go to the run (the entry point wires it to its interrupt
  // handler); tests leave it empty.
  ZarvoDump(Settings settings, std::unique_ptr<common::db::SessionProvider> sessionProvider,
            std::function<void(ZarvoDump&)> startSignalHandler = {});
  ZarvoDump(const ZarvoDump&) = delete;
  ZarvoDump& operator=(const ZarvoDump&) = delete;
  ~ZarvoDump();

  // Learns whether the server is a router and settles the read preference;
  // refuses --oplog and --repair on a router.
  base::Error Init();
  // The whole run after Init. A run that fails may leave dump routines and
  // the archive writer waiting on an output that takes nothing (a pipe nobody
  // reads): the caller then ends the process without destroying the run.
  base::Error Dump();
  // The first interrupt of phase II: the readers stop before their next
  // document (the handler logs it). Never waits. Thread-safe.
  void Terminate();

 private:
  base::Error run();
  base::Error dumpPhases(const std::shared_ptr<CollectionCopier>& copier);
  // Phase I.
  base::Error DumpMetadata();
  base::Error DumpSystemIndexes(CollectionCopier& copier);
  base::Error DumpUsersAndRoles(CollectionCopier& copier);
  // Phase II: the collections, by up to NumParallelCollections dump
  // routines, joined before it returns; only when the run is ending and an
  // output has stalled (the archive's, or the one a copy writes to), the
  // routines waiting on it are left running (they hold the copier).
  base::Error DumpIntents(const std::shared_ptr<CollectionCopier>& copier);
  void dumpRoutine(CollectionCopier& copier, int id, const std::shared_ptr<base::Chan<base::Error>>& results);
  // Waits for every thread of `routines` to report once on `results`, and
  // joins them; the first error (`first` when given) is the result, and the
  // shutdown signal is given with it. Once the run is ending on a stalled
  // output, or a copy's failure waits behind one (notifier::StalledFailure),
  // the threads still waiting are left running. Used by phases II and III.
  base::Error awaitRoutines(std::vector<std::thread>& routines, base::Chan<base::Error>& results, base::Error first);
  // Whether the run is ending (the shutdown signal given) while the archive
  // output, or a copy's output, takes nothing: nothing that waits on it will
  // end.
  bool endingOnAStalledOutput() const;

  // Fixed after construction.
  const Settings settings_;
  const std::unique_ptr<common::db::SessionProvider> sessionProvider_;
  const std::function<void(ZarvoDump&)> startSignalHandler_;
  // Closed once: by Terminate, by the first failed collection, or by the
  // archive's multiplexer (which holds it too) when its output fails.
  const std::shared_ptr<notifier> shutdownIntentsNotifier_ = std::make_shared<notifier>();
  // Filled by discovery before the dump routines start; they pop and finish
  // intents (the manager guards itself).
  const std::unique_ptr<common::intents::Manager> manager_ = std::make_unique<common::intents::Manager>();
  // Started and stopped around phase II by the run's thread; the copies
  // attach and detach their bars from the dump routines (it guards itself).
  const std::unique_ptr<common::progress::Manager> progressManager_;
  // Archive mode only: from startArchive to finishArchive, run's thread only.
  std::shared_ptr<Writer> archive_;
};

// The interrupt handling of a run. Before phase II an interrupt ends the
// process with status 2; in phase II the first stops the document readers
// and the second ends the process with status 4. It never waits for the log:
// a routine may hold it blocked on a standard error nobody reads, and the
// next interrupt must still end the process. Its lines go through a handoff
// (common::log::Handoff) and are left to it when they cannot be written
// promptly.
class InterruptHandler {
 public:
  explicit InterruptHandler(std::function<void(int)> exitNow) : exitNow_(std::move(exitNow)) {}
  // Starts the handoff's thread ("cannot start the log writer: ..."); until
  // then the handler writes its lines itself.
  base::Error Start() { return log_.Start(); }
  // handleSignals: from now on interrupts go to the run.
  void Watch(ZarvoDump* run);
  // Called for each interrupt, one at a time.
  void OnInterrupt();
  // Returns once an interrupt under way has been handled, its line written
  // or given up on (kHandlerLogWait): a run that ended because of the
  // interrupt ends the process after the line, not before.
  void Settle();

 private:
  std::function<void(int)> exitNow_;
  common::log::Handoff log_{common::log::Global()};
  std::mutex mu_;  // guards run_ and seen_
  ZarvoDump* run_ = nullptr;
  int seen_ = 0;
};

}  // namespace zarvodump
