// One run of zarvorestore: the option checks, the scan of the dump into
// intents, the collection pipeline, metadata and indexes, and the steps that
// follow it (users and roles, oplog replay).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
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
#include "zarvorestore/filepath.h"
#include "zarvorestore/options.h"
#include "zarvorestore/server.h"

namespace zarvorestore {

// Kind of a dump file by its name.
enum FileType : int { UnknownFileType = 0, BSONFileType = 1, MetadataFileType = 2 };

// One index definition: every field but "key", and the key in its order.
struct IndexDocument {
  bson::M Options;
  bson::D Key;
};

// Index definitions per collection, in the order met.
using collectionIndexes = std::map<std::string, std::vector<IndexDocument>, std::less<>>;

struct authVersionPair {
  int Dump = 0;
  int Server = 0;
};

// The close-once termination signal the document readers test between documents.
class TermSignal {
 public:
  void Close() { closed_.store(true, std::memory_order_release); }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
};

// The target from the positional arguments and --dir.
std::expected<std::string, base::Error> getTargetDirFromArgs(const std::vector<std::string>& extraArgs,
                                                             const std::string& dirFlag);

// Whether any entry is a metadata file by the rules of getInfoFromFilename.
class ZarvoRestore;
class archiveState;
bool hasMetadataFiles(const ZarvoRestore& restore, const std::vector<DirLikePtr>& files);

// The collection part of a namespace ("test.foo.bar" gives "foo.bar").
std::string stripDBFromNS(std::string_view ns);

class ZarvoRestore {
 public:
  common::options::ToolOptions* ToolOptions = nullptr;
  zarvorestore::InputOptions* InputOptions = nullptr;
  zarvorestore::OutputOptions* OutputOptions = nullptr;
  Server* SessionProvider = nullptr;
  std::string TargetDirectory;

  std::string tempUsersCol;
  std::string tempRolesCol;
  std::shared_ptr<common::intents::Manager> manager;
  std::optional<WriteSafety> safety;
  std::shared_ptr<common::progress::Manager> progressManager;
  bool objCheck = false;
  bson::Timestamp oplogLimit;  // (0, 0): no limit
  bool isZarvos = false;
  authVersionPair authVersions;
  std::map<std::string, std::vector<std::string>, std::less<>> knownCollections;
  std::mutex knownCollectionsMutex;
  std::map<std::string, collectionIndexes, std::less<>> dbCollectionIndexes;
  std::shared_ptr<TermSignal> termChan;
  base::Reader* stdinReader = nullptr;  // the process's standard input unless a test puts another
  std::shared_ptr<archiveState> archive;  // with --archive
  // The number of collections the run restores (its regular intents), or -1
  // when not known: no more restore routines start than there are.
  int64_t collectionIntents = -1;

  // Called when the run starts watching interrupts (the entry point wires it
  // to the interrupt handler); tests leave it empty.
  std::function<void(ZarvoRestore&)> startSignalHandler;

  // The whole run.
  base::Error Restore();
  base::Error ParseAndValidateOptions();

  // Scan of the dump into intents.
  std::pair<std::string, FileType> getInfoFromFilename(std::string_view filename) const;
  base::Error CreateAllIntents(const DirLikePtr& dir, const std::string& filterDB,
                               const std::string& filterCollection);
  base::Error CreateIntentsForDB(const std::string& db, const std::string& filterCollection,
                                 const DirLikePtr& dir, bool mute);
  base::Error CreateIntentForCollection(const std::string& db, const std::string& collection,
                                        const DirLikePtr& dir);
  base::Error CreateStdinIntentForCollection(const std::string& db, const std::string& collection);
  base::Error handleBSONInsteadOfDirectory(const std::string& path);

  // The collection pipeline.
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

  // Metadata, creation and indexes.
  struct Metadata {
    std::optional<bson::D> Options;
    std::vector<IndexDocument> Indexes;
  };
  std::expected<Metadata, base::Error> MetadataFromJSON(std::string_view text);
  base::Error LoadIndexesFromBSON();
  std::expected<bool, base::Error> CollectionExists(const common::intents::Intent& intent);
  base::Error CreateCollection(const common::intents::Intent& intent, const bson::D& options);
  base::Error CreateIndexes(const common::intents::Intent& intent, std::vector<IndexDocument>& indexes);
  base::Error LegacyInsertIndex(const common::intents::Intent& intent, const IndexDocument& index);
  base::Error DropCollection(const common::intents::Intent& intent);

  // The steps after the collections. Their bodies come with the users and
  // roles restore and the oplog replay.
  bool ShouldRestoreUsersAndRoles() const;
  base::Error restoreAuthChecks();
  base::Error RestoreUsersOrRoles(const common::intents::IntentPtr& users,
                                  const common::intents::IntentPtr& roles);
  base::Error RestoreOplog();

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

  // The first interrupt: "ending restore reads" and the readers stop.
  void Terminate();
  // Whether the first interrupt has come (no restore routine starts another
  // collection after it).
  bool Terminated() const { return termChan && termChan->Closed(); }

 private:
  base::Error run();
  base::Error resolveAndScan(DirLikePtr& target);

  // Set at the first failed collection: the other collections stop at their
  // next document and no routine starts another one.
  std::shared_ptr<std::atomic<bool>> abort_ = std::make_shared<std::atomic<bool>>(false);
};

// The most insertion workers a collection gets, whatever the options ask.
constexpr int kMaxInsertionWorkers = 64;

// The pause after starting insertion worker i (from 0): i × 10 ms, but no
// more than a quarter of a second for all the workers together.
std::chrono::milliseconds insertionWorkerPause(int i);

// The seam of the oplog replay's timestamp option: "<seconds>[:ordinal]".
std::expected<bson::Timestamp, base::Error> ParseTimestampFlag(std::string_view ts);

// The write safety for --writeConcern's text on the given kind of node;
// absent means unacknowledged.
std::expected<std::optional<WriteSafety>, base::Error> BuildWriteConcern(std::string_view text,
                                                                        std::string_view nodeType);

}  // namespace zarvorestore

namespace zarvorestore {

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
  std::mutex mu_;
  ZarvoRestore* run_ = nullptr;
  int seen_ = 0;
};

}  // namespace zarvorestore
