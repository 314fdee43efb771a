/*
 * Drives one restore from option checks to the final "done" line, and turns process interrupts
 * into a stop signal. The order in run() is binding: the scan fills the intent manager, indexes
 * and user checks read from it, and only then are collections, users and the oplog restored. The
 * steps reach the server through runServer_, which shares termChan with the collection restorer,
 * so one signal reaches both. InterruptHandler is separate because it must also act before a run
 * exists and while one is blocked.
 */
#include "zarvorestore/restore.h"

#include <chrono>

#include "common/log/log.h"
#include "common/util/util.h"
#include "zarvorestore/archive_mode.h"
#include "zarvorestore/collection_restorer.h"
#include "zarvorestore/cutoff_server.h"
#include "zarvorestore/oplog_replay.h"

namespace zarvorestore {

using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityTrace;

// runServer_ takes termChan, which is declared before it and therefore already built. Swapping the
// two members would pass on a pointer that has not been constructed yet.
ZarvoRestore::ZarvoRestore(common::options::ToolOptions& tool, zarvorestore::InputOptions& input,
                           zarvorestore::OutputOptions& output, Server& server, std::string targetDirectory,
                           RunEnvironment env)
    : toolOptions_(tool),
      inputOptions_(input),
      outputOptions_(output),
      server_(server),
      targetDirectory_(std::move(targetDirectory)),
      env_(std::move(env)),
      runServer_(NewCutOffServer(server, termChan)) {}

// Defined here because the header only declares ArchiveInput and CollectionRestorer, and
// destroying their unique_ptrs needs the complete types.
ZarvoRestore::~ZarvoRestore() = default;

base::Error ZarvoRestore::ParseAndValidateOptions() {
  // The qualified name picks the free function; unqualified, the call would find this method
  // itself. The settings are replaced only on success, so a failed check leaves the earlier ones
  // in place.
  auto checked = zarvorestore::ParseAndValidateOptions(toolOptions_, inputOptions_, outputOptions_, targetDirectory_,
                                                       server_, env_.stdinReader);
  if (!checked) return checked.error();
  settings_ = std::move(*checked);
  return {};
}

base::Error ZarvoRestore::Restore() {
  base::Error err = run();
  // Without an archive, or when the run failed before making one, the error goes back as it is.
  // Otherwise finishArchive sees every outcome, success included.
  if (!archive) return err;
  return archive->finishArchive(std::move(err));  // a failed archive stream outranks what it caused
}

base::Error ZarvoRestore::run() {
  if (base::Error err = ParseAndValidateOptions()) {
    Logf(VerbosityDetail, "got error from options parsing: %v", err);
    return err;
  }
  manager = common::intents::CreateIntentManager();
  // Made before the users step and the restorer, as both keep using this one object.
  commands_ = std::make_unique<CollectionCommands>(*runServer_, settings_.KeepIndexVersion);

  DirLikePtr target;
  if (base::Error err = resolveAndScan(target)) return err;

  // Needs the finished scan, since only the intents tell whether the dump holds a config database.
  // Naming a database lifts the check, because the restore is then not a full one.
  if (settings_.isZarvos && manager->HasConfigDBIntent() && settings_.DB.empty()) {
    return base::NewError(
        "cannot do a full restore on a sharded system - remove the 'config' directory from the dump "
        "directory first");
  }

  if (archive) {
    if (base::Error err = archive->archiveHandshake(*manager)) return err;
  }

  UsersAndRoles users(settings_, *runServer_, *commands_,
                      [this](const std::string& collection, std::shared_ptr<common::intents::file> data) {
                        // Loaded after the collections: the restorer exists,
                        // and its progress manager has stopped drawing.
                        return restorer_->RestoreCollectionToDB("admin", collection, std::move(data), 0).err;
                      });
  if (ShouldRestoreUsersAndRoles(settings_, *manager)) {
    base::Error err = users.restoreAuthChecks(manager->AuthVersion());
    // Stored before the error is looked at, so AuthVersions() reports what was found even when the
    // check fails.
    authVersions_ = users.AuthVersions();
    if (err) return err;
  }

  auto indexes = LoadIndexesFromBSON(*manager);
  if (!indexes) return base::Errorf("restore error: %v", indexes.error());

  // Counts ordinary collections only: with two of them and an oplog in the dump, the restorer is
  // told 2, not 3.
  int64_t collectionIntents = 0;
  for (const auto& intent : manager->Intents()) {
    if (!intent->IsSpecialCollection() && !intent->IsOplog()) ++collectionIntents;
  }
  // An archive brings its own prioritizer whatever the parallel count. Otherwise counts of 0 and 1
  // both take the serial discovery order, and only 2 or more start with the largest.
  if (archive) {
    archive->useArchivePrioritizer(*manager);
  } else if (outputOptions_.NumParallelCollections > 1) {
    manager->Finalize(common::intents::PrioritizeLargestFirstPerDatabase);
  } else {
    manager->Finalize(common::intents::PrioritizeDiscoveryOrder);
  }

  // Called once the intents are final and before any collection is touched. An interrupt raised
  // inside the hook is therefore seen before the first drop or insert.
  if (env_.startSignalHandler) env_.startSignalHandler(*this);

  // The index map is moved away here and must not be used further down.
  restorer_ = newRestorer(std::move(*indexes), collectionIntents);
  if (base::Error err = restorer_->RestoreIntents()) return err;

  // The same condition guarded the version check above, so users and roles are not written without
  // it having passed.
  if (ShouldRestoreUsersAndRoles(settings_, *manager)) {
    if (base::Error err = users.RestoreUsersOrRoles(manager->Users(), manager->Roles())) {
      return base::Errorf("restore error: %v", err);
    }
  }
  if (settings_.OplogReplay) {
    // Never replay from a failed stream.
    if (archive) {
      if (base::Error err = archive->archiveFailure()) return err;
    }
    if (base::Error err = RestoreOplog(*runServer_, manager->Oplog(), settings_.oplogLimit)) {
      return base::Errorf("restore error: %v", err);
    }
  }
  // The stream must have ended whole (the oplog, read last, drains it).
  if (archive) {
    if (base::Error err = archive->waitForArchive()) return err;
  }
  Log(VerbosityAlways, "done");
  return {};
}

// The target, the worker count and the scan.
base::Error ZarvoRestore::resolveAndScan(DirLikePtr& target) {
  // A reference, so the default target and the names taken from a file path stay in settings_ for
  // the later steps.
  Settings& s = settings_;
  if (!s.Archive.empty()) {
    archive = std::make_unique<ArchiveInput>(s.Archive, s.Gzip, s.stdinReader);
    // Opening the archive also sets target, which the scan then walks like a directory.
    if (base::Error err = archive->openArchive(target)) return err;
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
      // Takes the database and collection from the path: dump/test/foo.bson gives test and foo,
      // and from here on the run is a single-collection restore. scanOptions() is evaluated before
      // those names are filled in, so dbGiven can be false here and true for the scan below.
      if (base::Error err = handleBSONInsteadOfDirectory(s.TargetDirectory, scanOptions(), s.DB, s.Collection)) {
        return err;
      }
    }
  }

  OutputOptions& out = outputOptions_;
  // With 4 parallel collections and 1 worker, a single collection gets 4 workers. This must follow
  // the path handling, which may only just have set the collection, and precede the archive and
  // restorer setup that read the count.
  if (!s.Collection.empty() && out.NumParallelCollections > 1 && out.NumInsertionWorkers == 1) {
    Logf(VerbosityTrace, "setting number of insertions workers to number of parallel collections (%v)",
         out.NumParallelCollections);
    out.NumInsertionWorkers = out.NumParallelCollections;
  }
  if (archive) archive->prepareArchiveDemux(out);

  Scan scan(scanOptions(), *manager, archive.get());
  base::Error err;
  // The order of the tests matters. An archive always goes through the full scan, with the names
  // passed along, and standard input is reached only when both a database and a collection are
  // known. For "-" the target stays null, and that branch does without it.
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
  // Built anew on each call from the current settings, so a caller gets the names as they stand at
  // that moment.
  return ScanOptions{.gzip = settings_.Gzip,
                     .archive = !settings_.Archive.empty(),
                     .oplogReplay = settings_.OplogReplay,
                     .dbGiven = !toolOptions_.Namespace->DB.empty() || !settings_.DB.empty(),
                     .stdinReader = settings_.stdinReader};
}

std::unique_ptr<CollectionRestorer> ZarvoRestore::newRestorer(
    std::map<std::string, collectionIndexes, std::less<>> dbCollectionIndexes, int64_t collectionIntents) {
  // The worker counts are copied into the restorer's options, so later changes to outputOptions_
  // have no effect on it.
  const OutputOptions& out = outputOptions_;
  CollectionRestoreOptions options{.NumParallelCollections = out.NumParallelCollections,
                                   .NumInsertionWorkers = out.NumInsertionWorkers,
                                   .MaintainInsertionOrder = out.MaintainInsertionOrder,
                                   .StopOnError = out.StopOnError,
                                   .Drop = settings_.Drop,
                                   .NoOptionsRestore = out.NoOptionsRestore,
                                   .NoIndexRestore = out.NoIndexRestore,
                                   .BulkBufferSize = toolOptions_.HiddenOptions->BulkBufferSize,
                                   .objCheck = settings_.objCheck,
                                   .safety = settings_.safety,
                                   .dbCollectionIndexes = std::move(dbCollectionIndexes),
                                   .collectionIntents = collectionIntents};
  // The restorer takes a reference to this manager. It is declared before restorer_ and so
  // outlives it on destruction.
  progressManager = common::progress::CreateProgressManager();
  return std::make_unique<CollectionRestorer>(*runServer_, std::move(options), *manager, *progressManager, *commands_,
                                              termChan, archive.get());
}

// Raises the shared signal and returns; readers and routines notice it on their own threads.
void ZarvoRestore::Terminate() { termChan->Interrupt(); }

namespace {
// How long the handler waits for one of its lines to be written: long enough
// to keep its lines in order with the run's on a log that moves, short enough
// that the interrupt's work never waits on a log that does not.
constexpr std::chrono::milliseconds kHandlerLogWait{250};
}  // namespace

bool ZarvoRestore::Terminated() const { return termChan->Interrupted(); }

void InterruptHandler::Watch(ZarvoRestore* run) {
  // Logged before the lock is taken: a blocked log would otherwise hold mu_ and keep OnInterrupt
  // from ending the process.
  common::log::Log(common::log::VerbosityDetail, "will listen for SIGTERM and SIGINT");
  std::lock_guard lock(mu_);
  run_ = run;
}

// OnInterrupt holds mu_ from start to end, so merely getting the lock means none is under way.
void InterruptHandler::Settle() { std::lock_guard lock(mu_); }

void InterruptHandler::OnInterrupt() {
  std::lock_guard lock(mu_);
  // No run is being watched yet, so nothing needs winding down. Such an interrupt is not counted
  // in seen_.
  if (!run_) {
    exitNow_(2);
    return;
  }
  if (++seen_ == 1) {
    // The readers are told first: once the line shows, no reader takes
    // another document. Settle keeps the run's end behind the line.
    run_->Terminate();
    log_.Post(common::log::VerbosityAlways, "ending restore reads", kHandlerLogWait);
    return;
  }
  // Reached by the second interrupt and any later one. The wait for the line is bounded, so the
  // exit follows even when the log is stuck.
  log_.Post(common::log::VerbosityAlways, "forcefully terminating zarvorestore", kHandlerLogWait);
  exitNow_(4);
}

}  // namespace zarvorestore
