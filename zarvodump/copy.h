// The copy of documents from the server into an intent's data output: the
// shutdown signal the readers test, the pipeline from a cursor to a writer,
// and the copier that runs a collection's query (or its repair cursor) into
// its file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/io.h"
#include "common/db/session_provider.h"
#include "common/intents/intent.h"
#include "common/intents/manager.h"
#include "common/progress/manager.h"
#include "common/progress/progressor.h"
#include "platform/bson/value.h"
#include "platform/driver/driver.h"
#include "zarvodump/settings.h"

namespace zarvodump {

// How long a run that is ending waits for an output that takes nothing (a
// pipe or FIFO whose reader stalls): once it has taken nothing for this long,
// the run ends without what waits on it.
inline constexpr std::chrono::seconds kStalledOutputGrace{5};

// How long a copy's output may take nothing before its reader reads further
// ahead than it hands over (see dumpIterToWriter).
inline constexpr std::chrono::seconds kReadAheadAfter{1};

// The shutdown signal of a run: closed once, by the first interrupt, the first
// failed collection or the archive writer when its output fails; the document
// readers test it before each document. A copy waiting on the server learns
// it through the stop it has registered (OnNotify), which shuts down the
// session's connections. It also shows the run the copies under way (Copy),
// so that the run can end without those stuck on an output that takes
// nothing. Thread-safe.
class notifier {
 public:
  void Notify();
  bool Notified() const { return notified_.Notified(); }

  // Calls `stop` once when the signal is given, at once when it has been
  // given already, until the returned registration is dropped.
  class Registration {
   public:
    Registration(notifier* n, uint64_t id) : n_(n), id_(id) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    notifier* n_;
    uint64_t id_;
  };
  [[nodiscard]] Registration OnNotify(std::function<void()> stop);

  // One copy under way, registered for its life: how long its current write
  // has lasted, and its reader's failure. A copy whose writer waits on an
  // output that takes nothing (a pipe nobody reads) cannot report that
  // failure itself; the run takes it from here (StalledFailure).
  class Copy {
   public:
    explicit Copy(notifier& n);
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;
    ~Copy();
    // Around each write of the copy's output, on the writing thread.
    void BeginWrite();
    void EndWrite();
    // The reader's failure, before the copy can report it.
    void Failed(base::Error err);
    // Whether the copy's writer is inside a write and its output has taken
    // nothing for `grace`: for its own output, the write has lasted that
    // long; for the shared output (ShareOutput), that output has. Any thread.
    bool Stalled(std::chrono::steady_clock::duration grace) const;

   private:
    friend class notifier;

    notifier& n_;
    std::atomic<int64_t> writingSince_{0};  // steady-clock ticks; 0 outside a write
    base::Error failure_;                   // guarded by n_.mu_
  };

  // Whether a copy is stalled (Copy::Stalled) for `grace`.
  bool CopyStalled(std::chrono::steady_clock::duration grace) const;
  // The failure of a copy whose reader failed while the copy is stalled for
  // `grace`; none when there is no such copy.
  base::Error StalledFailure(std::chrono::steady_clock::duration grace) const;

  // The copies write into one output of the run's own (the archive's
  // multiplexer), which takes their writes in turn: a copy waiting behind the
  // others' writes is not stalled while that output moves. `stalled` tells
  // whether it has taken nothing for a time; it must not block. Set before
  // the copies start.
  void ShareOutput(std::function<bool(std::chrono::steady_clock::duration)> stalled);

 private:
  base::Notifier notified_;
  mutable std::mutex mu_;  // guards stops_, next_ and copies_; held while the stops run
  std::map<uint64_t, std::function<void()>> stops_;
  uint64_t next_ = 0;
  std::vector<const Copy*> copies_;
  std::function<bool(std::chrono::steady_clock::duration)> sharedOutputStalled_;  // empty: none
};

// The largest document a restore reads back; a bigger one is refused here
// rather than written into a dump that no restore can read.
inline constexpr int64_t kMaxDocumentSize = 16 * 1024 * 1024;

// How far a reader reads ahead of a stalled output: more than one reply of
// the server holds (16 MiB of documents), so the reply after it, asked for
// ahead of time, is read.
inline constexpr size_t kReadAheadBytes = 17 * 1024 * 1024;

// One query of a copy: the collection, the filter and the query flags.
struct dumpQuery {
  std::string db, collection;
  bson::Value filter = bson::D{};
  bool snapshot = false;
  bool oplogReplay = false;
};

// The copy pipeline: a reader thread pulls raw documents from the cursor
// (testing `stop` before each) and hands them to the calling thread, which
// writes each whole to `out` and counts it. Returns the documents written
// and "error reading collection: <cause>", "error writing to file: <cause>",
// a document larger than kMaxDocumentSize (naming `ns`), or the termination
// error. The reader is joined on every way out. The copy is registered with
// `stop` (notifier::Copy) while it runs. While the output has taken nothing
// for kReadAheadAfter, the reader reads up to kReadAheadBytes past what it
// could hand over, so that a failure of the server's next batch (asked for
// ahead of time) reaches the run (notifier::StalledFailure).
struct copyResult {
  int64_t written = 0;
  base::Error err;
};
copyResult dumpIterToWriter(driver::Cursor& cursor, base::Writer& out, common::progress::countProgressor& counter,
                            notifier& stop, std::string_view ns);

// Copies collections into their intents' data files. Safe to use from several
// dump routines at once: it holds only references to what outlives it (the
// settings, the session provider, the progress manager and the shutdown
// signal, each thread-safe or read-only) and the user's filter, fixed at
// construction.
class CollectionCopier {
 public:
  // query: the user's filter from --query or --queryFile, keys in the order
  // written (empty: none).
  CollectionCopier(const Settings& settings, common::db::SessionProvider& sessionProvider,
                   common::progress::Manager& progressManager, notifier& shutdown, bson::D query)
      : settings_(settings),
        sessionProvider_(sessionProvider),
        progressManager_(progressManager),
        shutdown_(shutdown),
        query_(std::move(query)) {}

  // Opens the intent's data file, copies its collection (the user's filter,
  // else a snapshot unless --forceTableScan; the repair cursor under
  // --repair) and closes the file, logging what it wrote.
  base::Error DumpIntent(const common::intents::IntentPtr& intent);

  // Runs the query into the intent's (open) data file with a progress bar.
  // Without a user's filter the documents are counted first for the bar.
  std::pair<int64_t, base::Error> dumpQueryToWriter(driver::Session& session, const dumpQuery& query,
                                                    const common::intents::IntentPtr& intent);

 private:
  const Settings& settings_;
  common::db::SessionProvider& sessionProvider_;
  common::progress::Manager& progressManager_;
  notifier& shutdown_;
  const bson::D query_;
};

// Dumps the users and roles of one database from the admin database (and the
// auth-schema version document) into the intents made for them; null intents
// are skipped.
base::Error DumpUsersAndRolesForDB(CollectionCopier& copier, common::db::SessionProvider& sessionProvider,
                                   const std::string& db, const common::intents::Manager& manager);

}  // namespace zarvodump
