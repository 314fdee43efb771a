/*
 * Turns a dump into intents, the records of what to restore, and puts them into the manager.
 * CreateAllIntents walks a dump root and passes its directories to CreateIntentsForDB, which sorts
 * the entries by the name rules of getInfoFromFilename; a lone file and standard input have entry
 * points of their own. Data and metadata found in a database directory are put as separate intents
 * with the same namespace. When archive_ is set, it supplies the intents' files and is told which
 * data namespaces to mute; otherwise the files are opened by path. An error ends the scan, but
 * intents already put stay in the manager.
 */
#include "zarvorestore/scan.h"

#include "common/log/log.h"
#include "common/util/util.h"
#include "zarvorestore/input_files.h"
#include "zarvorestore/path.h"

namespace zarvorestore {

using common::intents::Intent;
using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityInfo;
using common::log::VerbosityTrace;

namespace {

// Writes out only on a match, so a caller can try several suffixes with the same string. The
// subtraction cannot wrap, because ends_with has shown that the name is at least as long as the
// suffix. A name equal to the suffix matches too: ".bson" gives an empty string.
bool cutSuffix(std::string_view name, std::string_view suffix, std::string& out) {
  if (!name.ends_with(suffix)) return false;
  out = std::string(name.substr(0, name.size() - suffix.size()));
  return true;
}

// An intent for db.collection; its files are set by the caller.
common::intents::IntentPtr newIntent(const std::string& db, const std::string& collection, int64_t size = 0) {
  auto intent = std::make_shared<Intent>();
  intent->DB = db;
  intent->C = collection;
  intent->Size = size;
  return intent;
}

}  // namespace

std::pair<std::string, FileType> getInfoFromFilename(std::string_view filename, const ScanOptions& opts) {
  std::string base = path::Base(filename);
  std::string name;
  // Tested before the split by mode, so "x.bin" counts as data with and without gzip.
  if (cutSuffix(base, ".bin", name)) return {name, BSONFileType};
  // An archive overrides gzip here: with both set, "a.bson" is data and "a.bson.gz" is unknown.
  // With gzip alone it is the other way round.
  if (!opts.gzip || opts.archive) {
    if (cutSuffix(base, ".metadata.json", name)) return {name, MetadataFileType};
    if (cutSuffix(base, ".bson", name)) return {name, BSONFileType};
    return {"", UnknownFileType};
  }
  if (cutSuffix(base, ".metadata.json.gz", name)) return {name, MetadataFileType};
  if (cutSuffix(base, ".bson.gz", name)) return {name, BSONFileType};
  return {"", UnknownFileType};
}

bool hasMetadataFiles(const std::vector<DirLikePtr>& files, const ScanOptions& opts) {
  for (const auto& f : files) {
    if (getInfoFromFilename(f->Name(), opts).second == MetadataFileType) return true;
  }
  return false;
}

// The archive branch returns early: no path is recorded here and no file object is made, as the
// archive attaches its own. On disk the file object gets a bare pointer to the intent that holds
// it, since two shared pointers kept in both directions would never be released.
void Scan::setData(const common::intents::IntentPtr& intent, const std::string& path) {
  if (archive_) {
    archive_->SetData(intent);
    return;
  }
  intent->Location = path;
  intent->BSONFile = std::make_shared<realBSONFile>(path, intent.get(), opts_.gzip);
}

void Scan::setMetadata(const common::intents::IntentPtr& intent, const std::string& path) {
  if (archive_) {
    archive_->SetMetadata(intent);
    return;
  }
  intent->MetadataLocation = path;
  intent->MetadataFile = std::make_shared<realMetadataFile>(path, intent.get(), opts_.gzip);
}

base::Error Scan::CreateAllIntents(const DirLikePtr& dir, const std::string& filterDB,
                                   const std::string& filterCollection) {
  Logf(VerbosityTrace, "using %v as dump root directory", dir->Path());
  auto entries = dir->ReadDir();
  if (!entries) return base::Errorf("error reading root dump folder: %v", entries.error());
  bool foundOplog = false;
  for (const auto& entry : *entries) {
    if (entry->IsDir()) {
      std::string name = entry->Name();
      // Checked before the filter is applied, so a badly named directory fails the whole scan even
      // when filterDB selects another database.
      if (base::Error err = common::util::ValidateDBName(name)) {
        return base::Errorf("invalid database name '%v': %v", name, err);
      }
      // A database outside the filter is still walked, with mute set, so that an archive hears of
      // each data namespace to drop. With filterDB "x" and directories x and y, x is scanned with
      // the collection filter and y only to be muted.
      base::Error err = filterDB.empty() || filterDB == name ? CreateIntentsForDB(name, filterCollection, entry, false)
                                                             : CreateIntentsForDB(name, "", entry, true);
      if (err) return err;
    } else if (entry->Name() == "oplog.bson") {
      if (opts_.oplogReplay) Log(VerbosityDetail, "found oplog.bson file to replay");
      foundOplog = true;
      // The empty database name gives the namespace ".oplog", which is also the name muted below
      // when the oplog is not wanted.
      auto intent = newIntent("", "oplog", entry->Size());
      intent->Location = entry->Path();
      // The oplog covers the whole dump, so a database filter keeps it from being put even under
      // oplogReplay. It still counts as found, and the check after the loop passes.
      if (filterDB.empty() && opts_.oplogReplay) {
        setData(intent, entry->Path());
        manager_.Put(intent);
      } else if (archive_) {
        archive_->Mute(intent->Namespace());
      }
    } else {
      Logf(VerbosityAlways, "don't know what to do with file \"%v\", skipping...", entry->Path());
    }
  }
  // Decided only after the loop, since oplog.bson may come after any number of database
  // directories in the listing.
  if (opts_.oplogReplay && !foundOplog) {
    return base::Errorf("no %v/oplog.bson file to replay; make sure you run zarvodump with --oplog", dir->Path());
  }
  return {};
}

base::Error Scan::CreateIntentsForDB(const std::string& db, const std::string& filterCollection, const DirLikePtr& dir,
                                     bool mute) {
  Logf(VerbosityTrace, "reading collections for database %v in %v", db, dir->Name());
  auto entries = dir->ReadDir();
  if (!entries) return base::Errorf("error reading db folder %v: %v", db, entries.error());
  // Worked out over all entries before the loop: system.indexes may be listed ahead of the first
  // metadata file, and deciding on the way would then restore it by mistake.
  bool usesMetadataFiles = hasMetadataFiles(*entries, opts_);
  for (const auto& entry : *entries) {
    if (entry->IsDir()) {
      Logf(VerbosityAlways, "don't know what to do with subdirectory \"%v\", skipping...",
           path::Join(dir->Name(), entry->Name()));
      continue;
    }
    auto [collection, kind] = getInfoFromFilename(entry->Name(), opts_);
    bool selected = !mute && (filterCollection.empty() || filterCollection == collection);
    std::string ns = db + "." + collection;
    if (kind == UnknownFileType) {
      Logf(VerbosityAlways, "don't know what to do with file \"%v\", skipping...", entry->Path());
    } else if (kind == BSONFileType) {
      // The reasons to skip are gathered in one flag instead of leaving the loop at once, so that
      // each of them reaches the Mute call below. A new reason should set the flag as well, or an
      // archive would not be told about the namespace.
      bool skip = !selected;
      if (!opts_.dbGiven && collection.starts_with("$")) {
        Logf(VerbosityDetail, "not restoring special collection %v.%v", db, collection);
        skip = true;
      }
      if (collection == "system.profile") {
        Logf(VerbosityDetail, "skipping restore of system.profile collection in %v", db);
        skip = true;
      }
      if (collection == "system.indexes" && usesMetadataFiles) {
        Logf(VerbosityDetail, "not restoring system.indexes collection because database %v has .metadata.json files",
             db);
        skip = true;
      }
      if (skip) {
        if (archive_) archive_->Mute(ns);
        continue;
      }
      auto intent = newIntent(db, collection, entry->Size());
      setData(intent, entry->Path());
      Logf(VerbosityInfo, "found collection %v bson to restore", ns);
      manager_.Put(intent);
    } else {
      if (collection == "system.profile") {
        Log(VerbosityDetail, "skipping restore of system.profile metadata");
        continue;
      }
      // Unselected metadata is dropped without a Mute call; muting is done only in the data
      // branch.
      if (!selected) continue;
      usesMetadataFiles = true;
      // The size stays 0 because Size counts the data file. The manager has to join this intent
      // with the data intent of the same namespace, which is put on its own.
      auto intent = newIntent(db, collection);
      setMetadata(intent, entry->Path());
      Logf(VerbosityInfo, "found collection %v metadata to restore", ns);
      manager_.Put(intent);
    }
  }
  return {};
}

base::Error Scan::CreateIntentForCollection(const std::string& db, const std::string& collection,
                                            const DirLikePtr& dir) {
  Logf(VerbosityDetail, "reading collection %v for database %v from %v", collection, db, dir->Path());
  // A failed stat ends the call here, before anything has been put into the manager.
  auto fresh = dir->Stat();
  if (!fresh) return fresh.error();
  if ((*fresh)->IsDir()) return base::Errorf("file %v is a directory, not a bson file", dir->Path());
  auto [baseName, kind] = getInfoFromFilename(dir->Name(), opts_);
  if (kind != BSONFileType) return base::Errorf("file %v does not have .bson extension", dir->Path());

  auto intent = newIntent(db, collection, dir->Size());
  setData(intent, dir->Path());

  Logf(VerbosityDetail, "scanning directory %v for metadata", dir->Name());
  auto parent = dir->Parent();
  // A missing parent is turned into the same kind of error as a failed listing, so both take the
  // branch below: the collection is restored without metadata and the call succeeds.
  auto entries =
      parent
          ? parent->ReadDir()
          : std::expected<std::vector<DirLikePtr>, base::Error>(std::unexpected(base::NewError("no parent directory")));
  if (!entries) {
    Logf(VerbosityInfo, "error attempting to locate metadata for file: %v", entries.error());
    Log(VerbosityInfo, "restoring collection without metadata");
    manager_.Put(intent);
    return {};
  }
  // Built from the data file's own name, not from the target collection: x.bson restored as "coll"
  // looks for x.metadata.json. Under gzip, x.bson.gz leads to x.metadata.json.gz.
  std::string metadataName = baseName + ".metadata.json" + (opts_.gzip ? ".gz" : "");
  for (const auto& entry : *entries) {
    if (entry->Name() != metadataName) continue;
    Logf(VerbosityInfo, "found metadata for collection at %v", entry->Path());
    setMetadata(intent, entry->Path());
  }
  if (!intent->MetadataFile) Log(VerbosityInfo, "restoring collection without metadata");
  // Put last, so this one intent already carries both its data and any metadata, unlike the
  // directory scan, which puts two.
  manager_.Put(intent);
  return {};
}

base::Error Scan::CreateStdinIntentForCollection(const std::string& db, const std::string& collection) {
  Logf(VerbosityDetail, "reading collection %v for database %v from standard input", collection, db);
  // The size stays 0, as the length of a stream is not known in advance, and no metadata is looked
  // for.
  auto intent = newIntent(db, collection);
  intent->Location.push_back('-');  // (assigning the literal trips a false -Wrestrict in g++ 12 -O3)
  intent->BSONFile = std::make_shared<stdinFile>(opts_.stdinReader);
  manager_.Put(intent);
  return {};
}

// The names inferred from a file target are checked by the same rules as
// names given with --db and --collection: they reach the server the same way.
base::Error handleBSONInsteadOfDirectory(const std::string& file, const ScanOptions& opts, std::string& db,
                                         std::string& collection) {
  // A given collection name skips this whole block, the extension check included, so "foo.txt"
  // passes when the collection is named. An inferred name is stored only after it passes: ".bson"
  // yields an empty name, which is refused.
  if (collection.empty()) {
    auto [name, kind] = getInfoFromFilename(file, opts);
    if (kind != BSONFileType) return base::Errorf("file %v does not have .bson extension", file);
    if (base::Error err = common::util::ValidateCollectionGrammar(name)) {
      return base::Errorf("invalid collection name: %v", err);
    }
    collection = name;
    Logf(VerbosityDetail, "inferred collection '%v' from file", collection);
  }
  if (db.empty()) {
    // The last element of the file's directory: "dump/test/foo.bson" gives "test". A bare
    // "foo.bson" has the directory ".", which is replaced by "test" before the check.
    std::string dir = path::Base(path::Dir(file));
    if (dir == "." || dir == "..") dir = "test";
    if (base::Error err = common::util::ValidateDBName(dir)) {
      return base::Errorf("invalid db name: %v", err);
    }
    db = dir;
    Logf(VerbosityDetail, "inferred db '%v' from the file's directory", db);
  }
  return {};
}

}  // namespace zarvorestore
