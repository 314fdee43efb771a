// One run of zarvorestore: it checks the options into settings, resolves the
// target, scans the dump into intents, restores the collections with their
// metadata and indexes, then users and roles, then replays the oplog. Each
// of those steps is a unit of its own; the run calls them in order and
// holds what they share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "common/intents/manager.h"
#include "common/options/options.h"
#include "common/progress/manager.h"
#include "platform/bson/value.h"
#include "zarvorestore/fs_view.h"
#include "zarvorestore/input_files.h"
#include "zarvorestore/metadata.h"
#include "zarvorestore/options.h"
#include "zarvorestore/path.h"
#include "zarvorestore/scan.h"
#include "zarvorestore/server.h"
#include "zarvorestore/settings.h"
#include "zarvorestore/users_roles.h"

namespace zarvorestore {

// The close-once termination signal the document readers test between documents.
class TermSignal {
 public:
  void Close() { closed_.store(true, std::memory_order_release); }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
};

class archiveState;

// Not thread-safe by itself: Restore runs on one thread. The restore
// routines it starts share the collection commands (safe from any thread),
// the intent manager (popped and finished by them), the progress manager
// (their bars attached and detached), the termination signal and the abort
// flag (atomic); the rest is set before they start and only read after.
class ZarvoRestore {
 public:
  // A run over the parsed options and the server; all of them must outlive
  // the run, and the run may adjust the worker counts in output.
  ZarvoRestore(common::options::ToolOptions& tool, zarvorestore::InputOptions& input,
               zarvorestore::OutputOptions& output, Server& server, std::string targetDirectory);
  ZarvoRestore(const ZarvoRestore&) = delete;
  ZarvoRestore& operator=(const ZarvoRestore&) = delete;
  ~ZarvoRestore();

  // The whole run.
  base::Error Restore();
  // Checks the options into the run's settings (see zarvorestore/settings.h);
  // Restore starts with it.
  base::Error ParseAndValidateOptions();

  // The first interrupt: "ending restore reads" and the readers stop.
  void Terminate();
  // Whether the first interrupt has come (no restore routine starts another
  // collection after it).
  bool Terminated() const { return termChan && termChan->Closed(); }

  // The auth-schema versions the users-and-roles check found.
  const authVersionPair& AuthVersions() const { return authVersions_; }

  // ---- Used by the collection pipeline and archive input ----
  // (their files reach the run through these members and methods)
  common::options::ToolOptions* ToolOptions = nullptr;
  zarvorestore::InputOptions* InputOptions = nullptr;
  zarvorestore::OutputOptions* OutputOptions = nullptr;  // the archive's header may change the worker counts
  Server* SessionProvider = nullptr;
  // Set by ParseAndValidateOptions from the settings.
  std::optional<WriteSafety> safety;
  bool objCheck = false;
  base::Reader* stdinReader = nullptr;  // the process's standard input unless a test puts another
  // Set by the run before the collections are restored.
  std::shared_ptr<common::intents::Manager> manager;
  std::shared_ptr<common::progress::Manager> progressManager;
  std::map<std::string, collectionIndexes, std::less<>> dbCollectionIndexes;
  std::shared_ptr<TermSignal> termChan = std::make_shared<TermSignal>();  // a fresh one for each Restore
  std::shared_ptr<archiveState> archive;                                  // with --archive
  // The number of collections the run restores (its regular intents), or -1
  // when not known: no more restore routines start than there are.
  int64_t collectionIntents = -1;
  // Called when the run starts watching interrupts (the entry point wires it
  // to the interrupt handler); tests leave it empty.
  std::function<void(ZarvoRestore&)> startSignalHandler;

  // The collection pipeline (pipeline.cpp).
  base::Error RestoreIntents();
  base::Error RestoreIntent(const common::intents::IntentPtr& intent);
  // Streams a data file (opened by the caller) into db.collection.
  struct collectionResult {
    int64_t count = 0;  // documents read and handed to the workers
    base::Error err;
    // The reader still waits on standard input and holds the file (after an
    // error only); the caller must then leave the file open.
    bool readerRunning = false;
  };
  collectionResult RestoreCollectionToDB(const std::string& db, const std::string& collection,
                                         std::shared_ptr<common::intents::file> data, int64_t fileSize);

  // The collection commands and metadata (zarvorestore/metadata.h), over the
  // run's server and its cache of known collections.
  using Metadata = zarvorestore::Metadata;
  static std::expected<Metadata, base::Error> MetadataFromJSON(std::string_view text) {
    return zarvorestore::MetadataFromJSON(text);
  }
  std::expected<bool, base::Error> CollectionExists(const common::intents::Intent& intent);
  base::Error CreateCollection(const common::intents::Intent& intent, const bson::D& options);
  base::Error CreateIndexes(const common::intents::Intent& intent, std::vector<IndexDocument>& indexes);
  base::Error DropCollection(const common::intents::Intent& intent);

  // The scan of a dump root, as the archive input's tests drive it.
  base::Error CreateAllIntents(const DirLikePtr& dir, const std::string& filterDB, const std::string& filterCollection);

  // Archive mode (archive_mode.cpp): the stream, its prelude as the target,
  // the intents' archive files and the demultiplexer's part in the run.
  std::expected<std::shared_ptr<base::ReadCloser>, base::Error> getArchiveReader();
  base::Error openArchive(DirLikePtr& target);
  void prepareArchiveDemux();
  base::Error archiveHandshake();
  void useArchivePrioritizer();
  base::Error archiveFailure() const;
  base::Error waitForArchive() const;
  base::Error finishArchive(base::Error err);
  void releaseArchiveData(const common::intents::IntentPtr& intent);
  void muteInArchive(const std::string& ns);
  void setArchiveData(const common::intents::IntentPtr& intent);
  void setArchiveMetadata(const common::intents::IntentPtr& intent);
  // ---- End of the members used by the collection pipeline and archive input ----

 private:
  class archiveFiles;

  base::Error run();
  base::Error resolveAndScan(DirLikePtr& target);
  // The scan's view of the run: its settings and the archive, if any.
  ScanOptions scanOptions() const;
  // The collection commands, made at first use (from any restore routine).
  CollectionCommands& commands();

  std::string targetDirectory_;  // as given; settings_ holds it resolved
  Settings settings_;            // fixed once the target is resolved, before any step reads them
  authVersionPair authVersions_;

  std::once_flag commandsOnce_;  // guards the creation of commands_
  std::unique_ptr<CollectionCommands> commands_;

  // Set at the first failed collection: the other collections stop at their
  // next document and no routine starts another one.
  std::shared_ptr<std::atomic<bool>> abort_ = std::make_shared<std::atomic<bool>>(false);
};

// The most insertion workers a collection gets, whatever the options ask.
constexpr int kMaxInsertionWorkers = 64;

// The pause after starting insertion worker i (from 0): i × 10 ms, but no
// more than a quarter of a second for all the workers together.
std::chrono::milliseconds insertionWorkerPause(int i);

// The interrupt handling of a run. Before the run watches for interrupts, one
// ends the process with status 2; once it does, the first stops the document
// readers and the second ends the process with status 4.
class InterruptHandler {
 public:
  explicit InterruptHandler(std::function<void(int)> exitNow) : exitNow_(std::move(exitNow)) {}
  // handleSignals: from now on interrupts go to the run.
  void Watch(ZarvoRestore* run);
  // Called for each interrupt, one at a time.
  void OnInterrupt();

 private:
  std::function<void(int)> exitNow_;
  std::mutex mu_;  // guards run_ and seen_
  ZarvoRestore* run_ = nullptr;
  int seen_ = 0;
};

}  // namespace zarvorestore
