// One run of zarvodump: the option checks and the connection (Init), the
// discovery of the intents, and the run in three phases: metadata, legacy
// indexes, users and roles first; the collections in parallel; the oplog.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/io.h"
#include "common/db/session_provider.h"
#include "common/intents/manager.h"
#include "common/options/options.h"
#include "common/progress/manager.h"
#include "common/progress/progressor.h"
#include "platform/bson/value.h"
#include "platform/driver/driver.h"
#include "zarvodump/options.h"

namespace zarvodump {

// The shutdown signal of a run: closed once, by the first interrupt or by the
// archive writer when its output fails; the document readers test it before
// each document. Thread-safe.
class notifier {
 public:
  void Notify() { notified_.Notify(); }
  bool Notified() const { return notified_.Notified(); }

 private:
  base::Notifier notified_;
};

// The archive writer set {Out, Prelude, Mux} of archive mode; defined with the
// archive writer (archive_writer.h).
struct Writer;

// The largest document a restore reads back; a bigger one is refused here
// rather than written into a dump that no restore can read.
inline constexpr int64_t kMaxDocumentSize = 16 * 1024 * 1024;

// Whether an oplog whose oldest entry has the timestamp `oldest` still holds
// the entry `start`.
bool oplogReaches(bson::Timestamp oldest, bson::Timestamp start);

// One query of a copy: the collection, the filter and the query flags.
struct dumpQuery {
  std::string db, collection;
  bson::Value filter = bson::D{};
  bool snapshot = false;
  bool oplogReplay = false;
};

class ZarvoDump {
 public:
  common::options::ToolOptions* ToolOptions = nullptr;
  zarvodump::InputOptions* InputOptions = nullptr;
  zarvodump::OutputOptions* OutputOptions = nullptr;

  std::unique_ptr<common::db::SessionProvider> sessionProvider;
  std::unique_ptr<common::intents::Manager> manager;
  // The user's filter from --query or --queryFile, keys in the order written
  // (empty: none).
  bson::D query;
  std::string oplogCollection;  // "oplog.rs" or "oplog.$main"
  bson::Timestamp oplogStart;   // the newest oplog entry when the capture starts
  bool isZarvos = false;
  int authVersion = 0;
  std::shared_ptr<Writer> archive;  // with --archive
  std::unique_ptr<common::progress::Manager> progressManager;
  std::shared_ptr<notifier> shutdownIntentsNotifier;
  // Destination of standard-output dumps; Init sets the process's standard
  // output when none was given.
  base::Writer* stdoutWriter = nullptr;

  // Called when phase II begins: from then on interrupts go to the run (the
  // entry point wires it to its interrupt handler); tests leave it empty.
  std::function<void(ZarvoDump&)> startSignalHandler;

  // The first failed check of the option combinations, else none.
  base::Error ValidateOptions() const;
  // Checks the options, builds the session provider, learns whether the
  // server is a router and settles the read preference, then makes the
  // intent and progress managers.
  base::Error Init();
  // The whole run after Init.
  base::Error Dump();

  // Phase II and the operations of phase I.
  base::Error DumpIntents();
  base::Error DumpMetadata();
  base::Error DumpSystemIndexes();
  base::Error DumpUsersAndRoles();

  // Discovery.
  base::Error CreateAllIntents();
  base::Error CreateIntentsForDatabase(const std::string& db);
  base::Error CreateCollectionIntent(const std::string& db, const std::string& collection);
  std::expected<common::intents::IntentPtr, base::Error> NewIntent(const std::string& db,
                                                                   const std::string& collection);
  base::Error CreateOplogIntents();
  base::Error CreateUsersRolesVersionIntentsForDB(const std::string& db);
  bool shouldSkipCollection(std::string_view collection) const;
  // The path of name under the output root (and db when not empty).
  std::string outputPath(std::string_view db, std::string_view name) const;
  // Refuses two collections (or databases) whose files would be one on a
  // file system that ignores letter case.
  base::Error checkCaseCollisions() const;

  // Copies.
  base::Error DumpIntent(const common::intents::IntentPtr& intent);
  std::pair<int64_t, base::Error> dumpQueryToWriter(driver::Session& session, const dumpQuery& query,
                                                    const common::intents::IntentPtr& intent);
  base::Error DumpUsersAndRolesForDB(const std::string& db);
  base::Error determineOplogCollectionName();
  std::expected<bson::Timestamp, base::Error> getOplogStartTime();
  std::expected<bool, base::Error> checkOplogTimestampExists(bson::Timestamp ts);
  base::Error DumpOplogAfterTimestamp(bson::Timestamp ts);

  // Metadata.
  base::Error dumpMetadata(const common::intents::IntentPtr& intent);

  // The first interrupt of phase II: the readers stop before their next document.
  void Terminate();

 private:
  base::Error run();
  base::Error dumpPhases();
  base::Error checkOplog(bool again);
  void dumpRoutine(int id, const std::shared_ptr<base::Chan<base::Error>>& results);
  bool directoryMode() const;
  bool stdoutMode() const;
  bool archiveMode() const;
};

// The first path separator ('/' or '\') of a name and whether there is one.
std::pair<bool, char32_t> checkStringForPathSeparator(std::string_view text);

// Why a database or collection name cannot be a file or folder name of a
// dump directory on the file systems the tools run on (Windows' rules
// included), or an empty text when it can. `folder` names a database.
std::string unsafeFileName(std::string_view name, bool folder);

// Joins path elements by the platform's rules: empty elements dropped, "."
// and ".." steps resolved, the platform's separator between elements.
std::string joinPath(const std::vector<std::string_view>& parts);

// The copy pipeline: a reader thread pulls raw documents from the cursor
// (testing `stop` before each) and hands them to the calling thread, which
// writes each whole to `out` and counts it. Returns the documents written
// and "error reading collection: <cause>", "error writing to file: <cause>",
// a document larger than kMaxDocumentSize (naming `ns`), or the termination
// error. The reader is joined on every way out.
struct copyResult {
  int64_t written = 0;
  base::Error err;
};
copyResult dumpIterToWriter(driver::Cursor& cursor, base::Writer& out, common::progress::countProgressor& counter,
                            const notifier& stop, std::string_view ns);

}  // namespace zarvodump

namespace zarvodump {

// The interrupt handling of a run. Before phase II an interrupt ends the
// process with status 2; in phase II the first stops the document readers
// and the second ends the process with status 4.
class InterruptHandler {
 public:
  explicit InterruptHandler(std::function<void(int)> exitNow) : exitNow_(std::move(exitNow)) {}
  // handleSignals: from now on interrupts go to the run.
  void Watch(ZarvoDump* run);
  // Called for each interrupt, one at a time.
  void OnInterrupt();

 private:
  std::function<void(int)> exitNow_;
  std::mutex mu_;
  ZarvoDump* run_ = nullptr;  // guarded by mu_
  int seen_ = 0;              // guarded by mu_
};

}  // namespace zarvodump
