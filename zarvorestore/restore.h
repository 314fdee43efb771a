// One run of zarvorestore: it checks the options into settings, resolves the
// target, scans the dump into intents, restores the collections with their
// metadata and indexes, then users and roles, then replays the oplog. Each
// of those steps is a unit of its own; the run calls them in order and
// holds what they share.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "common/intents/manager.h"
#include "common/log/log.h"
#include "common/options/options.h"
#include "common/progress/manager.h"
#include "zarvorestore/fs_view.h"
#include "zarvorestore/metadata.h"
#include "zarvorestore/options.h"
#include "zarvorestore/scan.h"
#include "zarvorestore/server.h"
#include "zarvorestore/settings.h"
#include "zarvorestore/stop_signal.h"
#include "zarvorestore/users_roles.h"

namespace zarvorestore {

class ArchiveInput;
class CollectionRestorer;
class ZarvoRestore;

// What the run takes from its process rather than from the options.
struct RunEnvironment {
  // Standard input: the process's when null.
  base::Reader* stdinReader = nullptr;
  // handleSignals: called when the run starts watching interrupts (the entry
  // point hands the run to the interrupt handler); tests may leave it empty.
  std::function<void(ZarvoRestore&)> startSignalHandler = nullptr;
};

// Not thread-safe by itself: Restore runs on one thread, once. Terminate may
// be called from any thread. The units the run builds share with the threads
// they start only what their own headers say.
class ZarvoRestore {
 public:
  // A run over the parsed options and the server; all of them must outlive
  // the run, and the run may adjust the worker counts in output.
  ZarvoRestore(common::options::ToolOptions& tool, zarvorestore::InputOptions& input,
               zarvorestore::OutputOptions& output, Server& server, std::string targetDirectory,
               RunEnvironment env = {});
  ZarvoRestore(const ZarvoRestore&) = delete;
  ZarvoRestore& operator=(const ZarvoRestore&) = delete;
  ~ZarvoRestore();

  // The whole run.
  base::Error Restore();
  // Checks the options into the run's settings (see zarvorestore/settings.h);
  // Restore starts with it.
  base::Error ParseAndValidateOptions();
  // The settings the option checks made (empty ones before).
  const Settings& RunSettings() const { return settings_; }

  // The first interrupt: the readers stop (the handler logs "ending restore
  // reads"). Never waits.
  void Terminate();
  // Whether the first interrupt has come (no restore routine starts another
  // collection after it).
  bool Terminated() const;

  // The auth-schema versions the users-and-roles check found.
  const authVersionPair& AuthVersions() const { return authVersions_; }

 private:
  base::Error run();
  base::Error resolveAndScan(DirLikePtr& target);
  // The scan's view of the run: its settings and the archive, if any.
  ScanOptions scanOptions() const;
  // The collection restorer over what the run has settled by now.
  std::unique_ptr<CollectionRestorer> newRestorer(
      std::map<std::string, collectionIndexes, std::less<>> dbCollectionIndexes, int64_t collectionIntents);

  // Fixed after construction.
  common::options::ToolOptions& toolOptions_;
  zarvorestore::InputOptions& inputOptions_;
  zarvorestore::OutputOptions& outputOptions_;  // an archive's header may raise the worker counts
  Server& server_;
  const std::string targetDirectory_;  // as given; settings_ holds it resolved
  const RunEnvironment env_;
  // The run's stop signal: its interrupt reason set by Terminate (from the
  // interrupt handler's thread), its failure reasons by the collection
  // restorer.
  const std::shared_ptr<StopSignal> termChan = std::make_shared<StopSignal>();
  // The server as the run's steps use it: every session they get is cut off
  // when the run is (see cutoff_server.h).
  const std::unique_ptr<Server> runServer_;

  // Made by run() on the run's thread, in this order, before any thread
  // starts; the threads use them only through the units below.
  Settings settings_;  // fixed once the target is resolved, before any step reads them
  std::shared_ptr<common::intents::Manager> manager;
  std::unique_ptr<CollectionCommands> commands_;
  std::unique_ptr<ArchiveInput> archive;  // with --archive
  std::unique_ptr<common::progress::Manager> progressManager;
  std::unique_ptr<CollectionRestorer> restorer_;
  authVersionPair authVersions_;
};

// The interrupt handling of a run. Before the run watches for interrupts, one
// ends the process with status 2; once it does, the first stops the document
// readers and the second ends the process with status 4. It never waits for
// the log: a routine may hold it blocked on a standard error nobody reads,
// and the next interrupt must still end the process. Its lines go through a
// handoff (common::log::Handoff) and are left to it when they cannot be
// written promptly.
class InterruptHandler {
 public:
  explicit InterruptHandler(std::function<void(int)> exitNow) : exitNow_(std::move(exitNow)) {}
  // Starts the handoff's thread ("cannot start the log writer: ..."); until
  // then the handler writes its lines itself.
  base::Error Start() { return log_.Start(); }
  // handleSignals: from now on interrupts go to the run.
  void Watch(ZarvoRestore* run);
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
  ZarvoRestore* run_ = nullptr;
  int seen_ = 0;
};

}  // namespace zarvorestore
