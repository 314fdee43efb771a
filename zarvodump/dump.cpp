// The run of zarvodump after Init: the query, the auth-version check,
// discovery, then phase I (metadata, legacy indexes, users and roles), phase
// II (the collections in parallel) and phase III (the oplog).
#include <thread>

#include "base/format.h"
#include "common/auth/auth.h"
#include "common/auth/system_version.h"
#include "common/bsonutil/bsonutil.h"
#include "common/json/decode.h"
#include "common/log/log.h"
#include "common/util/util.h"
#include "zarvodump/archive_writer.h"
#include "zarvodump/dump.h"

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

}  // namespace

base::Error ZarvoDump::Dump() {
  shutdownIntentsNotifier = std::make_shared<notifier>();
  if (archiveMode()) {
    if (base::Error err = startArchive(*this)) return err;
    base::Error err = run();
    return finishArchive(*this, std::move(err));
  }
  return run();
}

base::Error ZarvoDump::run() {
  if (InputOptions->HasQuery()) {
    auto text = InputOptions->GetQuery();
    if (!text) return text.error();
    auto q = parseQuery(*text);
    if (!q) return q.error();
    query = std::move(*q);
  }

  if (OutputOptions->DumpDBUsersAndRoles) {
    auto version = common::auth::GetAuthVersion(*sessionProvider);
    base::Error err = version ? common::auth::VerifySystemAuthVersion(*sessionProvider) : version.error();
    if (err) return base::Errorf("error getting auth schema version for dumpDbUsersAndRoles: %v", err);
    authVersion = *version;
    Logf(VerbosityDetail, "using auth schema version %v", authVersion);
    if (authVersion < 3) {
      return base::Errorf(
          "backing up users and roles is only supported for deployments with auth schema versions >= 3, found: %v",
          authVersion);
    }
  }

  const std::string& db = ToolOptions->Namespace->DB;
  const std::string& collection = ToolOptions->Namespace->Collection;
  base::Error err;
  if (db.empty()) err = CreateAllIntents();
  else if (collection.empty()) err = CreateIntentsForDatabase(db);
  else err = CreateCollectionIntent(db, collection);
  if (err) return err;
  if (OutputOptions->Oplog) {
    if (base::Error err = CreateOplogIntents()) return err;
  }
  if (OutputOptions->DumpDBUsersAndRoles && db != "admin") {
    if (base::Error err = CreateUsersRolesVersionIntentsForDB(db)) return err;
  }
  if (directoryMode()) {
    if (base::Error err = checkCaseCollisions()) return err;
  }

  if (OutputOptions->Repair) {
    Log(VerbosityDetail, "verifying that the connected server supports repairCursor");
    if (IntentPtr first = manager->Peek()) {
      auto supported = sessionProvider->SupportsRepairCursor(first->DB, first->C);
      if (!supported) return supported.error();
    }
  }
  return dumpPhases();
}

base::Error ZarvoDump::dumpPhases() {
  const std::string& db = ToolOptions->Namespace->DB;
  Log(VerbosityTrace, "dump phase I: metadata, indexes, users, roles, version");
  if (base::Error err = DumpMetadata()) return base::Errorf("error dumping metadata: %v", err);

  if (archiveMode()) {
    auto session = sessionProvider->GetSession();
    if (!session) return session.error();
    std::string version = "unknown";
    auto info = session->GetBuildInfo();
    if (!info) Logf(VerbosityAlways, "warning, couldn't get version information from server: %v", info.error());
    else version = info->version;
    session->Close();
    if (base::Error err = writeArchivePrelude(*this, version)) return err;
  }

  if (base::Error err = DumpSystemIndexes()) return base::Errorf("error dumping system indexes: %v", err);
  if (db.empty() || db == "admin") {
    if (base::Error err = DumpUsersAndRoles()) return base::Errorf("error dumping users and roles: %v", err);
  }
  if (OutputOptions->DumpDBUsersAndRoles) {
    Logf(VerbosityAlways, "dumping users and roles for %v", db);
    if (db == "admin") {
      Log(VerbosityAlways, "skipping users/roles dump, already dumped admin database");
    } else if (base::Error err = DumpUsersAndRolesForDB(db)) {
      return base::Errorf("error dumping users and roles for db: %v", err);
    }
  }

  if (OutputOptions->Oplog) {
    if (base::Error err = determineOplogCollectionName()) return base::Errorf("error finding oplog: %v", err);
    Log(VerbosityInfo, "getting most recent oplog timestamp");
    auto start = getOplogStartTime();
    if (!start) return base::Errorf("error getting oplog start: %v", start.error());
    oplogStart = *start;
  }

  Log(VerbosityTrace, "dump phase II: regular collections");
  progressManager->Start();
  if (startSignalHandler) startSignalHandler(*this);
  base::Error err = DumpIntents();
  progressManager->Stop();
  if (err) return err;

  Log(VerbosityDetail, "dump phase III: the oplog");
  if (OutputOptions->Oplog) {
    if (base::Error err = checkOplog(false)) return err;
    Logf(VerbosityAlways, "writing captured oplog to %v", manager->Oplog()->Location);
    if (base::Error err = DumpOplogAfterTimestamp(oplogStart)) return base::Errorf("error dumping oplog: %v", err);
    if (base::Error err = checkOplog(true)) return err;
  }
  Log(VerbosityDetail, "finishing dump");
  return {};
}

base::Error ZarvoDump::checkOplog(bool again) {
  auto packed = static_cast<int64_t>(oplogStart.Packed());
  Logf(VerbosityDetail,
       again ? "checking again if oplog entry %v still exists" : "checking if oplog entry %v still exists", packed);
  auto exists = checkOplogTimestampExists(oplogStart);
  if (!exists) return base::Errorf("unable to check oplog for overflow: %v", exists.error());
  if (!*exists)
    return base::NewError("oplog overflow: zarvodump was unable to capture all new oplog entries during execution");
  Logf(VerbosityTrace, "oplog entry %v still exists", packed);
  return {};
}

base::Error ZarvoDump::DumpMetadata() {
  for (const IntentPtr& intent : manager->Intents()) {
    if (!intent->MetadataFile) continue;
    if (base::Error err = dumpMetadata(intent)) return err;
  }
  return {};
}

base::Error ZarvoDump::DumpSystemIndexes() {
  for (const std::string& db : manager->SystemIndexDBs()) {
    if (base::Error err = DumpIntent(manager->SystemIndexes(db))) return err;
  }
  return {};
}

base::Error ZarvoDump::DumpUsersAndRoles() {
  for (const IntentPtr& intent : {manager->Users(), manager->Roles(), manager->AuthVersion()}) {
    if (!intent) continue;
    if (base::Error err = DumpIntent(intent)) return err;
  }
  return {};
}

base::Error ZarvoDump::DumpIntents() {
  int n = OutputOptions->NumParallelCollections;
  int all = static_cast<int>(manager->Intents().size());
  if (all < n) n = all;
  manager->Finalize(n < 2 ? common::intents::PrioritizeDiscoveryOrder : common::intents::PrioritizeLargestFirst);
  Logf(VerbosityInfo, "dumping up to %v collections in parallel", n);

  // Every routine reports once; the queue holds all reports, so none waits
  // for the main thread.
  auto results = std::make_shared<base::Chan<base::Error>>(static_cast<size_t>(n > 0 ? n : 1));
  std::vector<std::thread> routines;
  for (int i = 0; i < n; ++i) routines.emplace_back([this, i, results] { dumpRoutine(i, results); });
  base::Error first;
  for (int i = 0; i < n; ++i) {
    auto r = results->Recv();
    if (r && *r) {
      first = *r;
      // The first error ends the run: the other copies stop at their next
      // document and are joined, so none outlives its file and session.
      shutdownIntentsNotifier->Notify();
      break;
    }
  }
  for (auto& t : routines) t.join();
  return first;
}

void ZarvoDump::dumpRoutine(int id, const std::shared_ptr<base::Chan<base::Error>>& results) {
  Logf(VerbosityTrace, "starting dump routine with id=%v", id);
  for (;;) {
    if (shutdownIntentsNotifier->Notified()) {
      results->Send(common::util::ErrTerminated());
      return;
    }
    IntentPtr intent = manager->Pop();
    if (!intent) {
      Logf(VerbosityTrace, "ending dump routine with id=%v, no more work to do", id);
      results->Send(base::Error());
      return;
    }
    if (base::Error err = DumpIntent(intent)) {
      results->Send(err);
      return;
    }
    manager->Finish(intent);
  }
}

void ZarvoDump::Terminate() {
  Log(VerbosityAlways, "signal received; shutting down zarvodump");
  if (shutdownIntentsNotifier) shutdownIntentsNotifier->Notify();
}

void InterruptHandler::Watch(ZarvoDump* run) {
  Log(VerbosityDetail, "will listen for SIGTERM, SIGINT and SIGHUP");
  std::lock_guard lock(mu_);
  run_ = run;
}

void InterruptHandler::OnInterrupt() {
  std::lock_guard lock(mu_);
  if (!run_) {
    exitNow_(2);
    return;
  }
  if (++seen_ == 1) {
    run_->Terminate();
    return;
  }
  Log(VerbosityAlways, "second signal received; forcefully terminating zarvodump");
  exitNow_(4);
}

}  // namespace zarvodump
