// The run of zarvodump after Init: the query, the auth-version check,
// discovery, then phase I (metadata, legacy indexes, users and roles), phase
// II (the collections in parallel) and phase III (the oplog).
#include "zarvodump/dump.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/out_of_memory.h"
#include "common/auth/auth.h"
#include "common/auth/system_version.h"
#include "common/bsonutil/bsonutil.h"
#include "common/json/decode.h"
#include "common/log/log.h"
#include "common/util/util.h"
#include "zarvodump/archive_writer.h"
#include "zarvodump/discovery.h"
#include "zarvodump/metadata.h"
#include "zarvodump/names.h"
#include "zarvodump/oplog.h"

namespace zarvodump {

using common::intents::IntentPtr;
using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityInfo;
using common::log::VerbosityTrace;

namespace {

// The filter of --query or --queryFile, its keys in the order written at every
// level (an exact match on a sub-document depends on that order).
std::expected<bson::D, base::Error> parseQuery(std::string_view text) {
  bson::Value generic;
  if (base::Error err = common::json::Unmarshal(text, &generic)) {
    return std::unexpected(base::Errorf("error parsing query as json: %v", err));
  }
  if (!generic.Is<bson::M>()) {
    auto converted = common::bsonutil::ConvertJSONValueToBSON(std::move(generic));
    if (!converted) return std::unexpected(base::Errorf("error converting query to bson: %v", converted.error()));
    return std::unexpected(base::NewError("query is not in proper format"));
  }
  bson::D ordered;
  if (base::Error err = common::json::Unmarshal(text, &ordered)) {
    return std::unexpected(base::Errorf("error parsing query as json: %v", err));
  }
  auto converted = common::bsonutil::GetExtendedBsonD(std::move(ordered));
  if (!converted) return std::unexpected(base::Errorf("error converting query to bson: %v", converted.error()));
  return std::move(*converted);
}

// The intents that phase II does not hand out: legacy index collections,
// users, roles, the auth-schema version and the oplog.
bool isSpecialIntent(const common::intents::Manager& manager, const IntentPtr& intent) {
  for (const IntentPtr& special : {manager.Oplog(), manager.Users(), manager.Roles(), manager.AuthVersion()}) {
    if (special == intent) return true;
  }
  for (const std::string& db : manager.SystemIndexDBs()) {
    if (manager.SystemIndexes(db) == intent) return true;
  }
  return false;
}

}  // namespace

base::Error ZarvoDump::Dump() {
  if (!settings_.archiveMode()) return run();
  auto archive = startArchive(settings_, shutdownIntentsNotifier_);
  if (!archive) return archive.error();
  archive_ = std::move(*archive);
  base::Error err = run();
  return finishArchive(*archive_, std::move(err));
}

base::Error ZarvoDump::run() {
  bson::D query;
  if (settings_.HasQuery()) {
    auto text = settings_.GetQuery();
    if (!text) return text.error();
    auto q = parseQuery(*text);
    if (!q) return q.error();
    query = std::move(*q);
  }

  if (settings_.DumpDBUsersAndRoles) {
    auto version = common::auth::GetAuthVersion(*sessionProvider_);
    base::Error err = version ? common::auth::VerifySystemAuthVersion(*sessionProvider_) : version.error();
    if (err) return base::Errorf("error getting auth schema version for dumpDbUsersAndRoles: %v", err);
    int authVersion = *version;
    Logf(VerbosityDetail, "using auth schema version %v", authVersion);
    if (authVersion < 3) {
      return base::Errorf(
          "backing up users and roles is only supported for deployments with auth schema versions >= 3, found: %v",
          authVersion);
    }
  }

  const std::string& db = settings_.DB;
  const std::string& collection = settings_.Collection;
  IntentDiscovery discovery(settings_, *sessionProvider_, *manager_, archive_.get());
  base::Error err;
  if (db.empty()) err = discovery.CreateAllIntents();
  else if (collection.empty()) err = discovery.CreateIntentsForDatabase(db);
  else err = discovery.CreateCollectionIntent(db, collection);
  if (err) return err;
  if (settings_.Oplog) {
    if (base::Error err = discovery.CreateOplogIntents()) return err;
  }
  if (settings_.DumpDBUsersAndRoles && db != "admin") {
    if (base::Error err = discovery.CreateUsersRolesVersionIntentsForDB(db)) return err;
  }
  if (settings_.directoryMode()) {
    if (base::Error err = checkCaseCollisions(*manager_)) return err;
  }

  if (settings_.Repair) {
    Log(VerbosityDetail, "verifying that the connected server supports repairCursor");
    if (IntentPtr first = manager_->Peek()) {
      auto supported = sessionProvider_->SupportsRepairCursor(first->DB, first->C);
      if (!supported) return supported.error();
    }
  }
  auto copier = std::make_shared<CollectionCopier>(settings_, *sessionProvider_, *progressManager_,
                                                   *shutdownIntentsNotifier_, std::move(query));
  return dumpPhases(copier);
}

base::Error ZarvoDump::dumpPhases(const std::shared_ptr<CollectionCopier>& copier) {
  const std::string& db = settings_.DB;
  Log(VerbosityTrace, "dump phase I: metadata, indexes, users, roles, version");
  if (base::Error err = DumpMetadata()) return base::Errorf("error dumping metadata: %v", err);

  if (archive_) {
    auto session = sessionProvider_->GetSession();
    if (!session) return session.error();
    std::string version = "unknown";
    auto info = session->GetBuildInfo();
    if (!info) Logf(VerbosityAlways, "warning, couldn't get version information from server: %v", info.error());
    else version = info->version;
    session->Close();
    if (base::Error err = writeArchivePrelude(*archive_, *manager_, settings_.NumParallelCollections, version)) {
      return err;
    }
  }

  if (base::Error err = DumpSystemIndexes(*copier)) return base::Errorf("error dumping system indexes: %v", err);
  if (db.empty() || db == "admin") {
    if (base::Error err = DumpUsersAndRoles(*copier)) return base::Errorf("error dumping users and roles: %v", err);
  }
  if (settings_.DumpDBUsersAndRoles) {
    Logf(VerbosityAlways, "dumping users and roles for %v", db);
    if (db == "admin") {
      Log(VerbosityAlways, "skipping users/roles dump, already dumped admin database");
    } else if (base::Error err = DumpUsersAndRolesForDB(*copier, *sessionProvider_, db, *manager_)) {
      return base::Errorf("error dumping users and roles for db: %v", err);
    }
  }

  // The oplog's newest entry when the collections start. Shared with the
  // copy of phase III, which may outlive the run on a stalled output.
  std::shared_ptr<OplogCapture> oplog;
  bson::Timestamp oplogStart;
  if (settings_.Oplog) {
    auto name = determineOplogCollectionName(*sessionProvider_);
    if (!name) return base::Errorf("error finding oplog: %v", name.error());
    oplog = std::make_shared<OplogCapture>(*sessionProvider_, *copier, std::move(*name));
    Log(VerbosityInfo, "getting most recent oplog timestamp");
    auto start = oplog->getOplogStartTime();
    if (!start) return base::Errorf("error getting oplog start: %v", start.error());
    oplogStart = *start;
  }

  Log(VerbosityTrace, "dump phase II: regular collections");
  if (base::Error err = progressManager_->Start()) return err;
  if (startSignalHandler_) startSignalHandler_(*this);
  base::Error err = DumpIntents(copier);
  progressManager_->Stop();
  if (err) return err;

  Log(VerbosityDetail, "dump phase III: the oplog");
  if (oplog) {
    if (base::Error err = oplog->checkOplog(oplogStart, false)) return err;
    Logf(VerbosityAlways, "writing captured oplog to %v", manager_->Oplog()->Location);
    // On a thread of its own, so that the run can end without it on a
    // stalled output as in phase II. It checks again before the oplog is
    // ended as complete.
    auto results = std::make_shared<base::Chan<base::Error>>(1);
    std::vector<std::thread> copy;
    try {
      copy.emplace_back([oplog, copier, intent = manager_->Oplog(), oplogStart, results] {
        results->Send(oplog->DumpOplogAfterTimestamp(intent, oplogStart));
      });
    } catch (const std::system_error& e) {
      return base::Errorf("cannot start the oplog copy: %v", e.what());
    }
    if (base::Error err = awaitRoutines(copy, *results, {})) return err;
  }
  Log(VerbosityDetail, "finishing dump");
  return {};
}

base::Error ZarvoDump::DumpMetadata() {
  for (const IntentPtr& intent : manager_->Intents()) {
    if (!intent->MetadataFile) continue;
    if (base::Error err = dumpMetadata(*sessionProvider_, intent)) return err;
  }
  return {};
}

base::Error ZarvoDump::DumpSystemIndexes(CollectionCopier& copier) {
  for (const std::string& db : manager_->SystemIndexDBs()) {
    if (base::Error err = copier.DumpIntent(manager_->SystemIndexes(db))) return err;
  }
  return {};
}

base::Error ZarvoDump::DumpUsersAndRoles(CollectionCopier& copier) {
  for (const IntentPtr& intent : {manager_->Users(), manager_->Roles(), manager_->AuthVersion()}) {
    if (!intent) continue;
    if (base::Error err = copier.DumpIntent(intent)) return err;
  }
  return {};
}

base::Error ZarvoDump::DumpIntents(const std::shared_ptr<CollectionCopier>& copier) {
  // No more routines than collections to hand out: the special intents were
  // dumped in phase I and the oplog waits for phase III.
  int n = settings_.NumParallelCollections;
  int regular = 0;
  for (const IntentPtr& intent : manager_->Intents()) {
    if (!isSpecialIntent(*manager_, intent)) ++regular;
  }
  if (regular < n) n = regular;
  manager_->Finalize(n < 2 ? common::intents::PrioritizeDiscoveryOrder : common::intents::PrioritizeLargestFirst);
  Logf(VerbosityInfo, "dumping up to %v collections in parallel", n);

  // Every routine reports once, as its last step; the queue holds all
  // reports, so none waits for the main thread.
  auto results = std::make_shared<base::Chan<base::Error>>(static_cast<size_t>(n > 0 ? n : 1));
  std::vector<std::thread> routines;
  base::Error first;
  for (int i = 0; i < n; ++i) {
    try {
      routines.emplace_back([this, copier, i, results] { dumpRoutine(*copier, i, results); });
    } catch (const std::system_error& e) {
      // A thread that cannot start fails the run; those started stop.
      first = base::Errorf("cannot start a dump routine: %v", e.what());
      shutdownIntentsNotifier_->Notify();
      break;
    }
  }
  return awaitRoutines(routines, *results, std::move(first));
}

base::Error ZarvoDump::awaitRoutines(std::vector<std::thread>& routines, base::Chan<base::Error>& results,
                                     base::Error first) {
  // The first error ends the run: the other copies stop at their next
  // document (a read waiting on the server is cut off) and report, so none
  // outlives its file and session. A copy waiting on an output that takes
  // nothing cannot: once the run is ending on a stalled output, the routines
  // still waiting end with the process. Such a copy cannot report its own
  // failure either: the run takes it from the shutdown signal.
  size_t reported = 0;
  while (reported < routines.size()) {
    bool timedOut = false;
    std::optional<base::Error> r = results.RecvFor(std::chrono::milliseconds(100), &timedOut);
    if (timedOut) {
      if (!first) {
        first = shutdownIntentsNotifier_->StalledFailure(kStalledOutputGrace);
        if (first) shutdownIntentsNotifier_->Notify();
      }
      if (endingOnAStalledOutput()) break;
      continue;
    }
    ++reported;
    if (*r && !first) {
      first = *r;
      shutdownIntentsNotifier_->Notify();
    }
  }
  if (reported < routines.size()) {
    for (auto& t : routines) t.detach();
    // Without a failed copy, an interrupt stopped the run (or the archive
    // writer's failure, which finishArchive adds).
    return first ? first : common::util::ErrTerminated();
  }
  for (auto& t : routines) t.join();
  return first;
}

bool ZarvoDump::endingOnAStalledOutput() const {
  return shutdownIntentsNotifier_->Notified() &&
         ((archive_ && archiveStalled(*archive_)) || shutdownIntentsNotifier_->CopyStalled(kStalledOutputGrace));
}

void ZarvoDump::dumpRoutine(CollectionCopier& copier, int id, const std::shared_ptr<base::Chan<base::Error>>& results) {
  Logf(VerbosityTrace, "starting dump routine with id=%v", id);
  for (;;) {
    if (shutdownIntentsNotifier_->Notified()) {
      results->Send(common::util::ErrTerminated());
      return;
    }
    IntentPtr intent = manager_->Pop();
    if (!intent) {
      Logf(VerbosityTrace, "ending dump routine with id=%v, no more work to do", id);
      results->Send(base::Error());
      return;
    }
    // A copy that runs out of memory fails as any other.
    if (base::Error err = base::OutOfMemoryAsError([&] { return copier.DumpIntent(intent); })) {
      results->Send(err);
      return;
    }
    manager_->Finish(intent);
  }
}

void ZarvoDump::Terminate() { shutdownIntentsNotifier_->Notify(); }

namespace {
// How long the handler waits for one of its lines to be written: long enough
// to keep its lines in order with the run's on a log that moves, short enough
// that the interrupt's work never waits on a log that does not.
constexpr std::chrono::milliseconds kHandlerLogWait{250};
}  // namespace

void InterruptHandler::Watch(ZarvoDump* run) {
  Log(VerbosityDetail, "will listen for SIGTERM, SIGINT and SIGHUP");
  std::lock_guard lock(mu_);
  run_ = run;
}

void InterruptHandler::Settle() { std::lock_guard lock(mu_); }

void InterruptHandler::OnInterrupt() {
  std::lock_guard lock(mu_);
  if (!run_) {
    exitNow_(2);
    return;
  }
  if (++seen_ == 1) {
    // The run is told first: once the line shows, no copy takes another
    // document. Settle keeps the run's end behind the line.
    run_->Terminate();
    log_.Post(VerbosityAlways, "signal received; shutting down zarvodump", kHandlerLogWait);
    return;
  }
  log_.Post(VerbosityAlways, "second signal received; forcefully terminating zarvodump", kHandlerLogWait);
  exitNow_(4);
}

}  // namespace zarvodump
