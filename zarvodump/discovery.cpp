/*
 * Fills the intent manager with what is to be dumped. CreateAllIntents runs
 * CreateIntentsForDatabase for the databases it keeps; that method and CreateCollectionIntent both
 * build through NewIntent, which picks the output files and counts the documents. The intents of
 * the oplog and of one database's users and roles are built directly, with no count. An intent is
 * put into the manager as the last step of its making, so a failed one never gets there, but those
 * put before an error stay.
 */
#include "zarvodump/discovery.h"

#include "base/format.h"
#include "common/bsonutil/bsonutil.h"
#include "common/bsonutil/find_value.h"
#include "common/db/listing.h"
#include "common/log/log.h"
#include "zarvodump/archive_writer.h"
#include "zarvodump/files.h"
#include "zarvodump/names.h"
#include "zarvodump/oplog.h"

namespace zarvodump {

using common::intents::Intent;
using common::intents::IntentPtr;
using common::log::Logf;
using common::log::VerbosityDetail;
using common::log::VerbosityTrace;

namespace {

// Names that cannot become a file or folder of the dump directory, checked
// before anything is written. An empty collection checks the database's
// folder alone (the users and roles of --dumpDbUsersAndRoles), and the
// message names the database alone.
base::Error checkFileNames(std::string_view db, std::string_view collection) {
  const std::string shown = collection.empty() ? std::string(db) : base::Sprintf("%v.%v", db, collection);
  for (std::string_view name : {collection, db}) {
    if (auto [found, sep] = checkStringForPathSeparator(name); found) {
      return base::Errorf("\"%v\" contains a path separator '%c' and can't be dumped to the filesystem", shown, sep);
    }
  }
  // unsafeFileName also runs for an empty collection, but its answer is then ignored. For "x:y" in
  // "odd" the refusal comes from here and starts with "odd.x:y" in quotes.
  if (std::string why = unsafeFileName(collection, false); !collection.empty() && !why.empty()) {
    return base::Errorf("\"%v\" can't be dumped to the filesystem: %v", shown, why);
  }
  if (std::string why = unsafeFileName(db, true); !why.empty()) {
    return base::Errorf("\"%v\" can't be dumped to the filesystem: %v", shown, why);
  }
  return {};
}

// The data file of an intent in the dump directory.
void setDataFile(const IntentPtr& intent, std::string path, bool gzip) {
  // The file takes its copy of the path first, because the next line moves the string away.
  intent->BSONFile = std::make_shared<realBSONFile>(path, intent->Namespace(), gzip);
  intent->Location = std::move(path);
}

}  // namespace

base::Error IntentDiscovery::CreateAllIntents() {
  auto names = sessionProvider_.DatabaseNames();
  if (!names) return base::Errorf("error getting database names: %v", names.error());
  std::string joined;
  for (const auto& n : *names) {
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  Logf(VerbosityTrace, "found databases: %v", joined);
  for (const auto& db : *names) {
    // Skipped only in this sweep: a run that names "local" as its database goes straight to
    // CreateIntentsForDatabase. The oplog gets its intent from CreateOplogIntents.
    if (db == "local") continue;
    if (base::Error err = CreateIntentsForDatabase(db)) return err;
  }
  return {};
}

base::Error IntentDiscovery::CreateIntentsForDatabase(const std::string& db) {
  auto session = sessionProvider_.GetSession();
  if (!session) return session.error();
  auto listing = common::db::GetCollections(session->DB(db), "");
  if (!listing) return base::Errorf("error getting collections for database `%v`: %v", db, listing.error());
  bson::D entry;
  while (listing->cursor.Next(entry)) {
    std::string name;
    std::optional<bson::D> options;
    for (const auto& e : entry) {
      // The first non-empty string "name" and the first document "options" win; a field of another
      // type is passed over, which leaves the options unset.
      if (e.key == "name" && name.empty()) {
        if (auto s = e.value.Get<std::string>()) name = *s;
      } else if (e.key == "options" && !options) {
        if (auto d = e.value.Get<bson::D>()) options = *d;
      }
    }
    // A '$' marks internal namespaces such as the index entries of old servers; a name like
    // "local.oplog.$main" is kept. The test must see the name as listed, since ".oplog.$" needs
    // the dot that follows the database and the prefix is cut off below.
    if (name.find('$') != std::string::npos && name.find(".oplog.$") == std::string::npos) continue;
    // With full names, "d.a" in database "d" becomes "a". A name without the prefix ends the
    // discovery instead of being cut at the wrong place.
    if (listing->full_names) {
      std::string prefix = db + ".";
      if (!name.starts_with(prefix)) {
        return base::Errorf("namespace '%v' format is invalid - expected to start with '%v'", name, prefix);
      }
      name.erase(0, prefix.size());
    }
    // Exclusions are given the bare collection name, so this follows the cut. It also precedes
    // NewIntent: an excluded collection is neither counted nor refused for its name.
    if (settings_.shouldSkipCollection(name)) {
      Logf(VerbosityDetail, "skipping dump of %v.%v, it is excluded", db, name);
      continue;
    }
    auto intent = NewIntent(db, name);
    if (!intent) return intent.error();
    (*intent)->Options = std::move(options);
    manager_.Put(*intent);
    Logf(VerbosityDetail, "enqueued collection '%v'", (*intent)->Namespace());
  }
  // The loop ends on a failed read as well as at the end of the listing; the cursor's error tells
  // the two apart, so that a partial listing is not taken for the whole.
  return listing->cursor.Err();
}

base::Error IntentDiscovery::CreateCollectionIntent(const std::string& db, const std::string& collection) {
  auto intent = NewIntent(db, collection);
  if (!intent) return intent.error();
  auto session = sessionProvider_.GetSession();
  if (!session) return session.error();
  auto entry = common::db::GetCollectionOptions(session->C(db, collection));
  if (!entry) return base::Errorf("error getting collection options: %v", entry.error());
  // A collection the server does not list still gets its intent, without options. Options that are
  // not a document are an error here, unlike in the listing of a whole database.
  if (*entry) {
    if (auto opts = common::bsonutil::FindValueByKey("options", **entry)) {
      auto d = opts->Get<bson::D>();
      if (!d) return base::NewError("invalid collection options: the listed options are not a document");
      (*intent)->Options = *d;
    }
  }
  manager_.Put(*intent);
  Logf(VerbosityDetail, "enqueued collection '%v'", (*intent)->Namespace());
  return {};
}

std::expected<IntentPtr, base::Error> IntentDiscovery::NewIntent(const std::string& db, const std::string& collection) {
  auto intent = std::make_shared<Intent>();
  intent->DB = db;
  intent->C = collection;
  bool gzip = settings_.Gzip;
  // Standard output takes documents alone: with no MetadataFile set, DumpMetadata passes the
  // intent over, and Location stays empty.
  if (settings_.stdoutMode()) {
    intent->BSONFile = std::make_shared<stdoutFile>(settings_.stdoutWriter);
  } else if (archive_) {
    setArchiveFiles(*archive_, settings_, intent, collection != "system.indexes");
  } else {
    // Only this branch makes paths out of names, so only here are they checked. With Gzip, "a" in
    // "d" gives d/a.bson.gz and d/a.metadata.json.gz under the output directory.
    if (base::Error err = checkFileNames(db, collection)) return std::unexpected(err);
    setDataFile(intent, settings_.outputPath(db, collection + ".bson") + (gzip ? ".gz" : ""), gzip);
    if (collection != "system.indexes") {
      std::string meta = settings_.outputPath(db, collection + ".metadata.json") + (gzip ? ".gz" : "");
      intent->MetadataFile = std::make_shared<realMetadataFile>(meta, db, collection, gzip);
      intent->MetadataLocation = meta;
    }
  }
  auto session = sessionProvider_.GetSession();
  if (!session) return std::unexpected(session.error());
  // The count is taken now, so documents inserted before the copy starts are not in it. A failed
  // count fails the intent.
  auto count = session->C(db, collection).Count();
  if (!count) return std::unexpected(base::Errorf("error counting %v: %v", intent->Namespace(), count.error()));
  intent->Size = *count;
  return intent;
}

base::Error IntentDiscovery::CreateOplogIntents() {
  // Only the check matters here: the name is dropped, and dumpPhases determines it again before
  // the capture. DB stays empty, which puts oplog.bson at the top of the dump directory.
  if (auto name = determineOplogCollectionName(sessionProvider_); !name) return name.error();
  auto intent = std::make_shared<Intent>();
  intent->C = "oplog";
  // The oplog's file keeps its name under --gzip.
  if (archive_) setArchiveFiles(*archive_, settings_, intent, false);
  else setDataFile(intent, settings_.outputPath("", "oplog.bson"), settings_.Gzip);
  manager_.Put(intent);
  return {};
}

base::Error IntentDiscovery::CreateUsersRolesVersionIntentsForDB(const std::string& db) {
  for (const char* c : {"$admin.system.users", "$admin.system.roles", "$admin.system.version"}) {
    auto intent = std::make_shared<Intent>();
    intent->DB = db;
    intent->C = c;
    if (archive_) {
      setArchiveFiles(*archive_, settings_, intent, false);
    } else {
      // The collection names are fixed, so only the database's folder needs the check. Its answer
      // is the same on each pass, so a refusal comes on the first one, before any of the three
      // intents is put.
      if (base::Error err = checkFileNames(db, "")) return err;
      bool gzip = settings_.Gzip;
      setDataFile(intent, settings_.outputPath(db, std::string(c) + ".bson") + (gzip ? ".gz" : ""), gzip);
    }
    manager_.Put(intent);
  }
  return {};
}

}  // namespace zarvodump
