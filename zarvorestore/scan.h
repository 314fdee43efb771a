// The scan of a dump into intents: a dump root, one database directory, one
// data file, or one collection on standard input.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "common/intents/manager.h"
#include "zarvorestore/fs_view.h"

namespace zarvorestore {

// Kind of a dump file by its name.
enum FileType : int { UnknownFileType = 0, BSONFileType = 1, MetadataFileType = 2 };

// What the scan needs to know of the run.
struct ScanOptions {
  bool gzip = false;                    // data files end in ".gz" (except in an archive)
  bool archive = false;                 // the dump is an archive: names carry no ".gz"
  bool oplogReplay = false;             // the dump root must hold oplog.bson
  bool dbGiven = false;                 // --db names the database: special collections are restored too
  base::Reader* stdinReader = nullptr;  // where a collection on standard input comes from
};

// Where an archive's intents take their data from: the archive input sets
// their files, and a namespace the scan skips is muted in the stream.
class ArchiveFiles {
 public:
  virtual ~ArchiveFiles() = default;
  virtual void Mute(const std::string& ns) = 0;
  virtual void SetData(const common::intents::IntentPtr& intent) = 0;
  virtual void SetMetadata(const common::intents::IntentPtr& intent) = 0;
};

// The collection name and kind of a dump file by its last path element:
// ".bin" always, ".bson" and ".metadata.json" (with ".gz" under gzip, except
// in an archive); anything else is unknown, with an empty name.
std::pair<std::string, FileType> getInfoFromFilename(std::string_view filename, const ScanOptions& opts);

// Whether any entry is a metadata file by the rules of getInfoFromFilename.
bool hasMetadataFiles(const std::vector<DirLikePtr>& files, const ScanOptions& opts);

// The names a file target implies: the collection from the file name and the
// database from its directory ("test" for "." or ".."), each only where the
// given one is empty and checked by the rules of --db and --collection.
base::Error handleBSONInsteadOfDirectory(const std::string& file, const ScanOptions& opts, std::string& db,
                                         std::string& collection);

// Puts the intents it finds into the manager. Runs on one thread, before the
// collections are restored.
class Scan {
 public:
  // archive: null unless the dump is an archive; it must outlive the scan.
  Scan(ScanOptions opts, common::intents::Manager& manager, ArchiveFiles* archive)
      : opts_(opts), manager_(manager), archive_(archive) {}

  // Every database directory of a dump root (those other than filterDB
  // muted) and its oplog.
  base::Error CreateAllIntents(const DirLikePtr& dir, const std::string& filterDB, const std::string& filterCollection);
  // The collections of one database directory; mute: none selected.
  base::Error CreateIntentsForDB(const std::string& db, const std::string& filterCollection, const DirLikePtr& dir,
                                 bool mute);
  // One data file as db.collection, with the metadata file beside it.
  base::Error CreateIntentForCollection(const std::string& db, const std::string& collection, const DirLikePtr& dir);
  // One collection on standard input.
  base::Error CreateStdinIntentForCollection(const std::string& db, const std::string& collection);

 private:
  // A data intent of the dump: its file on disk or in the archive.
  void setData(const common::intents::IntentPtr& intent, const std::string& path);
  void setMetadata(const common::intents::IntentPtr& intent, const std::string& path);

  const ScanOptions opts_;
  common::intents::Manager& manager_;
  ArchiveFiles* archive_;
};

}  // namespace zarvorestore
