#include "zarvorestore/restore.h"

#include "common/log/log.h"
#include "common/util/util.h"
#include "zarvorestore/oplog_replay.h"

namespace zarvorestore {

using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityTrace;

// The scan's archive files come from the run's archive input.
class ZarvoRestore::archiveFiles : public ArchiveFiles {
 public:
  explicit archiveFiles(ZarvoRestore& run) : run_(run) {}
  void Mute(const std::string& ns) override { run_.muteInArchive(ns); }
  void SetData(const common::intents::IntentPtr& intent) override { run_.setArchiveData(intent); }
  void SetMetadata(const common::intents::IntentPtr& intent) override { run_.setArchiveMetadata(intent); }

 private:
  ZarvoRestore& run_;
};

ZarvoRestore::ZarvoRestore(common::options::ToolOptions& tool, zarvorestore::InputOptions& input,
                           zarvorestore::OutputOptions& output, Server& server, std::string targetDirectory)
    : ToolOptions(&tool),
      InputOptions(&input),
      OutputOptions(&output),
      SessionProvider(&server),
      targetDirectory_(std::move(targetDirectory)) {}

ZarvoRestore::~ZarvoRestore() = default;

base::Error ZarvoRestore::ParseAndValidateOptions() {
  auto checked = zarvorestore::ParseAndValidateOptions(*ToolOptions, *InputOptions, *OutputOptions, targetDirectory_,
                                                       *SessionProvider, stdinReader);
  if (!checked) return checked.error();
  settings_ = std::move(*checked);
  safety = settings_.safety;
  objCheck = settings_.objCheck;
  stdinReader = settings_.stdinReader;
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

  if (settings_.isZarvos && manager->HasConfigDBIntent() && settings_.DB.empty()) {
    return base::NewError(
        "cannot do a full restore on a sharded system - remove the 'config' directory from the dump "
        "directory first");
  }

  if (archive) {
    if (base::Error err = archiveHandshake()) return err;
  }

  UsersAndRoles users(settings_, *SessionProvider, commands(),
                      [this](const std::string& collection, std::shared_ptr<common::intents::file> data) {
                        // The load attaches its progress bar to the run's
                        // manager; one that was never started draws nothing.
                        if (!progressManager) progressManager = common::progress::CreateProgressManager();
                        return RestoreCollectionToDB("admin", collection, std::move(data), 0).err;
                      });
  if (ShouldRestoreUsersAndRoles(settings_, *manager)) {
    base::Error err = users.restoreAuthChecks(manager->AuthVersion());
    authVersions_ = users.AuthVersions();
    if (err) return err;
  }

  auto indexes = LoadIndexesFromBSON(*manager);
  if (!indexes) return base::Errorf("restore error: %v", indexes.error());
  dbCollectionIndexes = std::move(*indexes);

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

  if (ShouldRestoreUsersAndRoles(settings_, *manager)) {
    if (base::Error err = users.RestoreUsersOrRoles(manager->Users(), manager->Roles())) {
      return base::Errorf("restore error: %v", err);
    }
  }
  if (settings_.OplogReplay) {
    if (base::Error err = archiveFailure()) return err;  // never replay from a failed stream
    if (base::Error err = RestoreOplog(*SessionProvider, manager->Oplog(), settings_.oplogLimit)) {
      return base::Errorf("restore error: %v", err);
    }
  }
  // The stream must have ended whole (the oplog, read last, drains it).
  if (base::Error err = waitForArchive()) return err;
  Log(VerbosityAlways, "done");
  return {};
}

// The target, the worker count and the scan.
base::Error ZarvoRestore::resolveAndScan(DirLikePtr& target) {
  Settings& s = settings_;
  if (!s.Archive.empty()) {
    if (base::Error err = openArchive(target)) return err;
  } else if (s.TargetDirectory != "-") {
    bool usedDefaultTarget = false;
    if (s.TargetDirectory.empty()) {
      s.TargetDirectory = "dump";
      Log(VerbosityAlways, "using default 'dump' directory");
      usedDefaultTarget = true;
    }
    auto view = newActualPath(s.TargetDirectory);
    if (!view) {
      if (usedDefaultTarget) Log(VerbosityAlways, "see zarvorestore --help for usage information");
      return base::Errorf("zarvorestore target '%v' invalid: %v", s.TargetDirectory, view.error());
    }
    target = *view;
    if (target->IsDir()) {
      Log(VerbosityDetail, "zarvorestore target is a directory, not a file");
    } else {
      Log(VerbosityDetail, "zarvorestore target is a file, not a directory");
      if (base::Error err = handleBSONInsteadOfDirectory(s.TargetDirectory, scanOptions(), s.DB, s.Collection)) {
        return err;
      }
    }
  }

  if (!s.Collection.empty() && OutputOptions->NumParallelCollections > 1 && OutputOptions->NumInsertionWorkers == 1) {
    Logf(VerbosityTrace, "setting number of insertions workers to number of parallel collections (%v)",
         OutputOptions->NumParallelCollections);
    OutputOptions->NumInsertionWorkers = OutputOptions->NumParallelCollections;
  }
  if (archive) prepareArchiveDemux();

  archiveFiles files(*this);
  Scan scan(scanOptions(), *manager, archive ? &files : nullptr);
  base::Error err;
  if (archive) {
    Log(VerbosityAlways, "creating intents for archive");
    err = scan.CreateAllIntents(target, s.DB, s.Collection);
  } else if (s.DB.empty()) {
    Logf(VerbosityAlways, "building a list of dbs and collections to restore from %v dir", target->Path());
    err = scan.CreateAllIntents(target, "", "");
  } else if (s.Collection.empty()) {
    Logf(VerbosityAlways, "building a list of collections to restore from %v dir", target->Path());
    err = scan.CreateIntentsForDB(s.DB, "", target, false);
  } else if (s.TargetDirectory == "-") {
    Log(VerbosityAlways, "setting up a collection to be read from standard input");
    err = scan.CreateStdinIntentForCollection(s.DB, s.Collection);
  } else {
    Logf(VerbosityAlways, "checking for collection data in %v", target->Path());
    err = scan.CreateIntentForCollection(s.DB, s.Collection, target);
  }
  if (err) return base::Errorf("error scanning filesystem: %v", err);
  return {};
}

ScanOptions ZarvoRestore::scanOptions() const {
  // Read from the options, not the settings: the archive input's tests scan
  // without checking the options first.
  return ScanOptions{.gzip = InputOptions->Gzip,
                     .archive = !InputOptions->Archive.empty(),
                     .oplogReplay = InputOptions->OplogReplay,
                     .dbGiven = !ToolOptions->Namespace->DB.empty() || !settings_.DB.empty(),
                     .stdinReader = stdinReader};
}

base::Error ZarvoRestore::CreateAllIntents(const DirLikePtr& dir, const std::string& filterDB,
                                           const std::string& filterCollection) {
  archiveFiles files(*this);
  return Scan(scanOptions(), *manager, archive ? &files : nullptr).CreateAllIntents(dir, filterDB, filterCollection);
}

CollectionCommands& ZarvoRestore::commands() {
  std::call_once(commandsOnce_, [this] {
    commands_ = std::make_unique<CollectionCommands>(*SessionProvider, OutputOptions->KeepIndexVersion);
  });
  return *commands_;
}

std::expected<bool, base::Error> ZarvoRestore::CollectionExists(const common::intents::Intent& intent) {
  return commands().CollectionExists(intent);
}

base::Error ZarvoRestore::CreateCollection(const common::intents::Intent& intent, const bson::D& options) {
  return commands().CreateCollection(intent, options);
}

base::Error ZarvoRestore::CreateIndexes(const common::intents::Intent& intent, std::vector<IndexDocument>& indexes) {
  return commands().CreateIndexes(intent, indexes);
}

base::Error ZarvoRestore::DropCollection(const common::intents::Intent& intent) {
  return commands().DropCollection(intent);
}

void ZarvoRestore::Terminate() {
  Log(VerbosityAlways, "ending restore reads");
  if (termChan) termChan->Close();
}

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
