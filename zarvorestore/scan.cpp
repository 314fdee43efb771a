// The scan of a dump into intents: a dump root, one database directory, one
// data file, or one collection on standard input.
#include "common/log/log.h"
#include "common/util/util.h"
#include "zarvorestore/restore.h"

namespace zarvorestore {

using common::intents::Intent;
using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityInfo;
using common::log::VerbosityTrace;

namespace {

bool cutSuffix(std::string_view name, std::string_view suffix, std::string& out) {
  if (!name.ends_with(suffix)) return false;
  out = std::string(name.substr(0, name.size() - suffix.size()));
  return true;
}

}  // namespace

std::pair<std::string, FileType> ZarvoRestore::getInfoFromFilename(std::string_view filename) const {
  std::string base = path::Base(filename);
  std::string name;
  if (cutSuffix(base, ".bin", name)) return {name, BSONFileType};
  if (!InputOptions->Gzip || !InputOptions->Archive.empty()) {
    if (cutSuffix(base, ".metadata.json", name)) return {name, MetadataFileType};
    if (cutSuffix(base, ".bson", name)) return {name, BSONFileType};
    return {"", UnknownFileType};
  }
  if (cutSuffix(base, ".metadata.json.gz", name)) return {name, MetadataFileType};
  if (cutSuffix(base, ".bson.gz", name)) return {name, BSONFileType};
  return {"", UnknownFileType};
}

bool hasMetadataFiles(const ZarvoRestore& restore, const std::vector<DirLikePtr>& files) {
  for (const auto& f : files) {
    if (restore.getInfoFromFilename(f->Name()).second == MetadataFileType) return true;
  }
  return false;
}

base::Error ZarvoRestore::CreateAllIntents(const DirLikePtr& dir, const std::string& filterDB,
                                           const std::string& filterCollection) {
  Logf(VerbosityTrace, "using %v as dump root directory", dir->Path());
  auto entries = dir->ReadDir();
  if (!entries) return base::Errorf("error reading root dump folder: %v", entries.error());
  bool foundOplog = false;
  for (const auto& entry : *entries) {
    if (entry->IsDir()) {
      std::string name = entry->Name();
      if (base::Error err = common::util::ValidateDBName(name)) {
        return base::Errorf("invalid database name '%v': %v", name, err);
      }
      base::Error err = filterDB.empty() || filterDB == name
                            ? CreateIntentsForDB(name, filterCollection, entry, false)
                            : CreateIntentsForDB(name, "", entry, true);
      if (err) return err;
    } else if (entry->Name() == "oplog.bson") {
      if (InputOptions->OplogReplay) Log(VerbosityDetail, "found oplog.bson file to replay");
      foundOplog = true;
      auto intent = std::make_shared<Intent>();
      intent->C = "oplog";
      intent->Size = entry->Size();
      intent->Location = entry->Path();
      if (filterDB.empty() && InputOptions->OplogReplay) {
        if (archive) {
          setArchiveData(intent);
        } else {
          intent->BSONFile = std::make_shared<realBSONFile>(entry->Path(), intent.get(), InputOptions->Gzip);
        }
        manager->Put(intent);
      } else if (archive) {
        muteInArchive(intent->Namespace());
      }
    } else {
      Logf(VerbosityAlways, "don't know what to do with file \"%v\", skipping...", entry->Path());
    }
  }
  if (InputOptions->OplogReplay && !foundOplog) {
    return base::Errorf("no %v/oplog.bson file to replay; make sure you run zarvodump with --oplog",
                        dir->Path());
  }
  return {};
}

base::Error ZarvoRestore::CreateIntentsForDB(const std::string& db, const std::string& filterCollection,
                                             const DirLikePtr& dir, bool mute) {
  Logf(VerbosityTrace, "reading collections for database %v in %v", db, dir->Name());
  auto entries = dir->ReadDir();
  if (!entries) return base::Errorf("error reading db folder %v: %v", db, entries.error());
  bool usesMetadataFiles = hasMetadataFiles(*this, *entries);
  bool dbGiven = !ToolOptions->Namespace->DB.empty();
  for (const auto& entry : *entries) {
    if (entry->IsDir()) {
      Logf(VerbosityAlways, "don't know what to do with subdirectory \"%v\", skipping...",
           path::Join(dir->Name(), entry->Name()));
      continue;
    }
    auto [collection, kind] = getInfoFromFilename(entry->Name());
    bool selected = !mute && (filterCollection.empty() || filterCollection == collection);
    std::string ns = db + "." + collection;
    if (kind == UnknownFileType) {
      Logf(VerbosityAlways, "don't know what to do with file \"%v\", skipping...", entry->Path());
    } else if (kind == BSONFileType) {
      bool skip = !selected;
      if (!dbGiven && collection.starts_with("$")) {
        Logf(VerbosityDetail, "not restoring special collection %v.%v", db, collection);
        skip = true;
      }
      if (collection == "system.profile") {
        Logf(VerbosityDetail, "skipping restore of system.profile collection in %v", db);
        skip = true;
      }
      if (collection == "system.indexes" && usesMetadataFiles) {
        Logf(VerbosityDetail,
             "not restoring system.indexes collection because database %v has .metadata.json files", db);
        skip = true;
      }
      if (skip) {
        if (archive) muteInArchive(ns);
        continue;
      }
      auto intent = std::make_shared<Intent>();
      intent->DB = db;
      intent->C = collection;
      intent->Size = entry->Size();
      if (archive) {
        setArchiveData(intent);
      } else {
        intent->Location = entry->Path();
        intent->BSONFile = std::make_shared<realBSONFile>(entry->Path(), intent.get(), InputOptions->Gzip);
      }
      Logf(VerbosityInfo, "found collection %v bson to restore", ns);
      manager->Put(intent);
    } else {
      if (collection == "system.profile") {
        Log(VerbosityDetail, "skipping restore of system.profile metadata");
        continue;
      }
      if (!selected) continue;
      usesMetadataFiles = true;
      auto intent = std::make_shared<Intent>();
      intent->DB = db;
      intent->C = collection;
      if (archive) {
        setArchiveMetadata(intent);
      } else {
        intent->MetadataLocation = entry->Path();
        intent->MetadataFile =
            std::make_shared<realMetadataFile>(entry->Path(), intent.get(), InputOptions->Gzip);
      }
      Logf(VerbosityInfo, "found collection %v metadata to restore", ns);
      manager->Put(intent);
    }
  }
  return {};
}

base::Error ZarvoRestore::CreateIntentForCollection(const std::string& db, const std::string& collection,
                                                    const DirLikePtr& dir) {
  Logf(VerbosityDetail, "reading collection %v for database %v from %v", collection, db, dir->Path());
  auto fresh = dir->Stat();
  if (!fresh) return fresh.error();
  if ((*fresh)->IsDir()) return base::Errorf("file %v is a directory, not a bson file", dir->Path());
  auto [baseName, kind] = getInfoFromFilename(dir->Name());
  if (kind != BSONFileType) return base::Errorf("file %v does not have .bson extension", dir->Path());

  auto intent = std::make_shared<Intent>();
  intent->DB = db;
  intent->C = collection;
  intent->Size = dir->Size();
  intent->Location = dir->Path();
  intent->BSONFile = std::make_shared<realBSONFile>(dir->Path(), intent.get(), InputOptions->Gzip);

  Logf(VerbosityDetail, "scanning directory %v for metadata", dir->Name());
  auto parent = dir->Parent();
  auto entries = parent ? parent->ReadDir()
                        : std::expected<std::vector<DirLikePtr>, base::Error>(
                              std::unexpected(base::NewError("no parent directory")));
  if (!entries) {
    Logf(VerbosityInfo, "error attempting to locate metadata for file: %v", entries.error());
    Log(VerbosityInfo, "restoring collection without metadata");
    manager->Put(intent);
    return {};
  }
  std::string metadataName = baseName + ".metadata.json" + (InputOptions->Gzip ? ".gz" : "");
  for (const auto& entry : *entries) {
    if (entry->Name() != metadataName) continue;
    Logf(VerbosityInfo, "found metadata for collection at %v", entry->Path());
    intent->MetadataLocation = entry->Path();
    intent->MetadataFile =
        std::make_shared<realMetadataFile>(entry->Path(), intent.get(), InputOptions->Gzip);
  }
  if (!intent->MetadataFile) Log(VerbosityInfo, "restoring collection without metadata");
  manager->Put(intent);
  return {};
}

base::Error ZarvoRestore::CreateStdinIntentForCollection(const std::string& db,
                                                         const std::string& collection) {
  Logf(VerbosityDetail, "reading collection %v for database %v from standard input", collection, db);
  auto intent = std::make_shared<Intent>();
  intent->DB = db;
  intent->C = collection;
  intent->Location.push_back('-');  // (assigning the literal trips a false -Wrestrict in g++ 12 -O3)
  intent->BSONFile = std::make_shared<stdinFile>(stdinReader);
  manager->Put(intent);
  return {};
}

// The names inferred from a file target are checked by the same rules as
// names given with --db and --collection: they reach the server the same way.
base::Error ZarvoRestore::handleBSONInsteadOfDirectory(const std::string& file) {
  auto& ns = *ToolOptions->Namespace;
  if (ns.Collection.empty()) {
    auto [collection, kind] = getInfoFromFilename(file);
    if (kind != BSONFileType) return base::Errorf("file %v does not have .bson extension", file);
    if (base::Error err = common::util::ValidateCollectionGrammar(collection)) {
      return base::Errorf("invalid collection name: %v", err);
    }
    ns.Collection = collection;
    Logf(VerbosityDetail, "inferred collection '%v' from file", ns.Collection);
  }
  if (ns.DB.empty()) {
    std::string db = path::Base(path::Dir(file));
    if (db == "." || db == "..") db = "test";
    if (base::Error err = common::util::ValidateDBName(db)) {
      return base::Errorf("invalid db name: %v", err);
    }
    ns.DB = db;
    Logf(VerbosityDetail, "inferred db '%v' from the file's directory", ns.DB);
  }
  return {};
}

}  // namespace zarvorestore
