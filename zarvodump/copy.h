// The copy of documents from the server into an intent's data output: the
// shutdown signal the readers test, the pipeline from a cursor to a writer,
// and the copier that runs a collection's query (or its repair cursor) into
// its file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

// The shutdown signal of a run: closed once, by the first interrupt, the first
// failed collection or the archive writer when its output fails; the document
// readers test it before each document. A copy waiting on the server learns
// it through the stop it has registered (OnNotify), which shuts down the
// session's connections. Thread-safe.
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

 private:
  base::Notifier notified_;
  std::mutex mu_;  // guards stops_ and next_; held while the stops run
  std::map<uint64_t, std::function<void()>> stops_;
  uint64_t next_ = 0;
};

// The largest document a restore reads back; a bigger one is refused here
// rather than written into a dump that no restore can read.
inline constexpr int64_t kMaxDocumentSize = 16 * 1024 * 1024;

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
// error. The reader is joined on every way out.
struct copyResult {
  int64_t written = 0;
  base::Error err;
};
copyResult dumpIterToWriter(driver::Cursor& cursor, base::Writer& out, common::progress::countProgressor& counter,
                            const notifier& stop, std::string_view ns);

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
