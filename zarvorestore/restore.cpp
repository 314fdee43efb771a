#include "zarvorestore/restore.h"

#include "common/log/log.h"
#include "common/util/util.h"
#include "platform/console/console.h"

namespace zarvorestore {

using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityInfo;
using common::log::VerbosityTrace;

std::expected<std::string, base::Error> getTargetDirFromArgs(const std::vector<std::string>& extraArgs,
                                                             const std::string& dirFlag) {
  if (extraArgs.size() > 1) return std::unexpected(base::NewError("too many positional arguments"));
  if (!dirFlag.empty() && !extraArgs.empty()) {
    return std::unexpected(base::NewError(
        "cannot use both --dir and a positional argument to set the target directory"));
  }
  if (extraArgs.size() == 1) return extraArgs[0];
  if (dirFlag.empty()) return std::string();
  Log(VerbosityInfo, "using --dir flag instead of arguments");
  return dirFlag;
}

base::Error ZarvoRestore::ParseAndValidateOptions() {
  Log(VerbosityTrace, "checking options");
  if (InputOptions->Objcheck) {
    objCheck = true;
    Log(VerbosityTrace, "\tdumping with object check enabled");
  } else {
    Log(VerbosityTrace, "\tdumping with object check disabled");
  }
  const auto& ns = *ToolOptions->Namespace;
  if (ns.DB.empty() && !ns.Collection.empty()) {
    return base::NewError("cannot dump a collection without a specified database");
  }
  if (!ns.DB.empty()) {
    if (base::Error err = common::util::ValidateDBName(ns.DB)) {
      return base::Errorf("invalid db name: %v", err);
    }
  }
  if (!ns.Collection.empty()) {
    if (base::Error err = common::util::ValidateCollectionGrammar(ns.Collection)) {
      return base::Errorf("invalid collection name: %v", err);
    }
  }
  if (InputOptions->RestoreDBUsersAndRoles && ns.DB.empty()) {
    return base::NewError("cannot use --restoreDbUsersAndRoles without a specified database");
  }
  if (InputOptions->RestoreDBUsersAndRoles && ns.DB == "admin") {
    return base::NewError("cannot use --restoreDbUsersAndRoles with the admin database");
  }

  auto zarvos = SessionProvider->IsZarvos();
  if (!zarvos) return zarvos.error();
  isZarvos = *zarvos;
  if (isZarvos) Log(VerbosityDetail, "restoring to a sharded system");

  if (!InputOptions->OplogLimit.empty()) {
    if (!InputOptions->OplogReplay) {
      return base::NewError("cannot use --oplogLimit without --oplogReplay enabled");
    }
    auto limit = ParseTimestampFlag(InputOptions->OplogLimit);
    if (!limit) return base::Errorf("error parsing timestamp argument to --oplogLimit: %v", limit.error());
    oplogLimit = *limit;
  }

  auto [nodeType, nodeErr] = SessionProvider->GetNodeType();
  if (nodeErr) return base::Errorf("error determining type of connected node: %v", nodeErr);
  Logf(VerbosityDetail, "connected to node type: %v", nodeType);

  auto wc = BuildWriteConcern(OutputOptions->WriteConcern, nodeType);
  if (!wc) return base::Errorf("error parsing write concern: %v", wc.error());
  safety = *wc;

  const auto& hidden = *ToolOptions->HiddenOptions;
  tempUsersCol = hidden.TempUsersColl ? *hidden.TempUsersColl : "tempusers";
  tempRolesCol = hidden.TempRolesColl ? *hidden.TempRolesColl : "temproles";

  if (OutputOptions->NumInsertionWorkers < 0) {
    return base::NewError("cannot specify a negative number of insertion workers per collection");
  }

  if (TargetDirectory == "-") {
    if (!InputOptions->Archive.empty()) {
      return base::NewError("cannot restore from \"-\" when --archive is specified");
    }
    if (ns.Collection.empty()) {
      return base::NewError("cannot restore from stdin without a specified collection");
    }
  }

  if (!stdinReader) {
    // Read straight from the system: a buffered read would wait for a whole
    // buffer before the first document of a slow pipe gets through.
    static platform::RawStdin processStdin;
    stdinReader = &processStdin;
  }
  return {};
}

base::Error ZarvoRestore::Restore() {
  base::Error err = run();
  return finishArchive(std::move(err));  // a failed archive stream outranks what it caused
}

base::Error ZarvoRestore::run() {
  if (base::Error err = ParseAndValidateOptions()) {
    Logf(VerbosityDetail, "got error from options parsing: %v", err);
    return err;
  }
  manager = common::intents::CreateIntentManager();

  DirLikePtr target;
  if (base::Error err = resolveAndScan(target)) return err;
  auto& ns = *ToolOptions->Namespace;

  if (isZarvos && manager->HasConfigDBIntent() && ns.DB.empty()) {
    return base::NewError(
        "cannot do a full restore on a sharded system - remove the 'config' directory from the dump "
        "directory first");
  }

  if (archive) {
    if (base::Error err = archiveHandshake()) return err;
  }

  if (ShouldRestoreUsersAndRoles()) {
    if (base::Error err = restoreAuthChecks()) return err;
  }

  if (base::Error err = LoadIndexesFromBSON()) return base::Errorf("restore error: %v", err);

  collectionIntents = 0;
  for (const auto& intent : manager->Intents()) {
    if (!intent->IsSpecialCollection() && !intent->IsOplog()) ++collectionIntents;
  }
  if (archive) {
    useArchivePrioritizer();
  } else if (OutputOptions->NumParallelCollections > 1) {
    manager->Finalize(common::intents::PrioritizeLargestFirstPerDatabase);
  } else {
    manager->Finalize(common::intents::PrioritizeDiscoveryOrder);
  }

  termChan = std::make_shared<TermSignal>();
  if (startSignalHandler) startSignalHandler(*this);

  if (base::Error err = RestoreIntents()) return err;

  if (ShouldRestoreUsersAndRoles()) {
    if (base::Error err = RestoreUsersOrRoles(manager->Users(), manager->Roles())) {
      return base::Errorf("restore error: %v", err);
    }
  }
  if (InputOptions->OplogReplay) {
    if (base::Error err = archiveFailure()) return err;  // never replay from a failed stream
    if (base::Error err = RestoreOplog()) return base::Errorf("restore error: %v", err);
  }
  // The stream must have ended whole (the oplog, read last, drains it).
  if (base::Error err = waitForArchive()) return err;
  Log(VerbosityAlways, "done");
  return {};
}

// Steps 3 to 7 of the run: the target, the worker count and the scan.
base::Error ZarvoRestore::resolveAndScan(DirLikePtr& target) {
  auto& ns = *ToolOptions->Namespace;
  if (!InputOptions->Archive.empty()) {
    if (base::Error err = openArchive(target)) return err;
  } else if (TargetDirectory != "-") {
    bool usedDefaultTarget = false;
    if (TargetDirectory.empty()) {
      TargetDirectory = "dump";
      Log(VerbosityAlways, "using default 'dump' directory");
      usedDefaultTarget = true;
    }
    auto view = newActualPath(TargetDirectory);
    if (!view) {
      if (usedDefaultTarget) Log(VerbosityAlways, "see zarvorestore --help for usage information");
      return base::Errorf("zarvorestore target '%v' invalid: %v", TargetDirectory, view.error());
    }
    target = *view;
    if (target->IsDir()) {
      Log(VerbosityDetail, "zarvorestore target is a directory, not a file");
    } else {
      Log(VerbosityDetail, "zarvorestore target is a file, not a directory");
      if (base::Error err = handleBSONInsteadOfDirectory(TargetDirectory)) return err;
    }
  }

  if (!ns.Collection.empty() && OutputOptions->NumParallelCollections > 1 &&
      OutputOptions->NumInsertionWorkers == 1) {
    Logf(VerbosityTrace, "setting number of insertions workers to number of parallel collections (%v)",
         OutputOptions->NumParallelCollections);
    OutputOptions->NumInsertionWorkers = OutputOptions->NumParallelCollections;
  }
  if (archive) prepareArchiveDemux();

  base::Error err;
  if (archive) {
    Log(VerbosityAlways, "creating intents for archive");
    err = CreateAllIntents(target, ns.DB, ns.Collection);
  } else if (ns.DB.empty()) {
    Logf(VerbosityAlways, "building a list of dbs and collections to restore from %v dir", target->Path());
    err = CreateAllIntents(target, "", "");
  } else if (ns.Collection.empty()) {
    Logf(VerbosityAlways, "building a list of collections to restore from %v dir", target->Path());
    err = CreateIntentsForDB(ns.DB, "", target, false);
  } else if (TargetDirectory == "-") {
    Log(VerbosityAlways, "setting up a collection to be read from standard input");
    err = CreateStdinIntentForCollection(ns.DB, ns.Collection);
  } else {
    Logf(VerbosityAlways, "checking for collection data in %v", target->Path());
    err = CreateIntentForCollection(ns.DB, ns.Collection, target);
  }
  if (err) return base::Errorf("error scanning filesystem: %v", err);
  return {};
}

void ZarvoRestore::Terminate() {
  Log(VerbosityAlways, "ending restore reads");
  if (termChan) termChan->Close();
}

bool ZarvoRestore::ShouldRestoreUsersAndRoles() const {
  const auto& ns = *ToolOptions->Namespace;
  return (InputOptions->RestoreDBUsersAndRoles || ns.DB.empty() || ns.DB == "admin") &&
         manager && (manager->Users() || manager->Roles());
}

}  // namespace zarvorestore

namespace zarvorestore {

void InterruptHandler::Watch(ZarvoRestore* run) {
  common::log::Log(common::log::VerbosityDetail, "will listen for SIGTERM and SIGINT");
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
  common::log::Log(common::log::VerbosityAlways, "forcefully terminating zarvorestore");
  exitNow_(4);
}

}  // namespace zarvorestore
