// Collection metadata, legacy index definitions, and the collection and index
// commands sent before and after a collection's documents.
#include <algorithm>

#include "base/cleanup.h"
#include "common/bsonutil/bsonutil.h"
#include "common/db/decoded_source.h"
#include "common/json/decode.h"
#include "common/log/log.h"
#include "common/util/util.h"
#include "zarvorestore/input_files.h"
#include "zarvorestore/metadata.h"

namespace zarvorestore {

using common::intents::Intent;
using common::log::Log;
using common::log::Logf;
using common::log::VerbosityInfo;

namespace {

// An index definition as a document: its fields, then "key".
bson::D indexCommandDoc(const IndexDocument& index) {
  bson::D doc;
  // The extra slot is for "key", which is held apart from Options and appended last.
  doc.reserve(index.Options.size() + 1);
  for (const auto& [k, v] : index.Options) doc.push_back({k, v});
  doc.push_back({"key", index.Key});
  return doc;
}

}  // namespace

namespace {

// A metadata file as the reader takes it: the options and every index in
// file order, documents ordered all the way down. Each index is split into
// its key and its other fields here rather than by the decoder, whose field
// matching ignores letter case and would take a field "kEy" for the key.
struct jsonMetadata {
  // Stays unset when the file has no "options", and MetadataFromJSON then leaves the result's own
  // Options at their default.
  std::optional<bson::D> Options;
  // Whole documents, so that splitIndex sees each field under its exact name, duplicates included.
  std::vector<bson::D> Indexes;
  static constexpr std::string_view kTypeName = "zarvorestore.Metadata";
  static constexpr auto JSONFields() {
    return std::tuple{common::json::field("options", &jsonMetadata::Options),
                      common::json::field("indexes", &jsonMetadata::Indexes)};
  }
};

// What the decoder calls a value that an ordered document cannot take.
std::string kindForTypeError(const bson::Value& v) {
  if (v.Is<std::string>()) return "string";
  if (v.Is<bool>()) return "bool";
  if (v.Is<bson::A>()) return "array";
  // The three numeric types share one name because JSON text has a single number kind; a type not
  // listed here goes by its own BSON name.
  if (v.Is<int32_t>() || v.Is<int64_t>() || v.Is<double>()) return "number";
  return v.TypeName();
}

// The index's fields but "key" (a later duplicate wins), and its key.
std::expected<IndexDocument, base::Error> splitIndex(bson::D fields) {
  IndexDocument index;
  for (auto& e : fields) {
    if (e.key != "key") {
      // Only the exact name "key" is held back, so a field "kEy" lands here as an ordinary option.
      // With {"name": "a", "name": "b"} the second assignment replaces the first and "b" remains.
      index.Options.insert_or_assign(std::move(e.key), std::move(e.value));
    } else if (auto* key = e.value.Get<bson::D>()) {
      index.Key = std::move(*key);
    } else if (e.value.Is<bson::Null>()) {
      // A null key counts as an empty one, and it also wipes a key set by an earlier duplicate:
      // {"key": {"a": 1}, "key": null} ends with no key fields.
      index.Key.clear();
    } else {
      // Any other type rejects the index, and with it the whole metadata file: "key": "a" is
      // reported as a string where a bson.D was wanted.
      return std::unexpected(common::json::UnmarshalTypeError::Make(kindForTypeError(e.value), "bson.D"));
    }
  }
  return index;
}

}  // namespace

// Works in two passes: the text is first decoded into plain ordered documents, then the extended
// JSON values in each index and in the options are turned into BSON values. The first error ends
// it, so the caller gets complete metadata or none.
std::expected<Metadata, base::Error> MetadataFromJSON(std::string_view text) {
  using common::bsonutil::InvalidForms;
  // Empty text is valid and means no options and no indexes; it must be caught here, as the
  // decoder would be handed text that is not JSON.
  if (text.empty()) return Metadata{};
  jsonMetadata file;
  if (base::Error err = common::json::Unmarshal(text, &file)) return std::unexpected(err);
  Metadata meta;
  meta.Indexes.reserve(file.Indexes.size());
  for (auto& fields : file.Indexes) {
    auto index = splitIndex(std::move(fields));
    if (!index) return std::unexpected(index.error());
    // A document that merely looks like a $-key form is data the dump wrote
    // (see InvalidForms), so it stays a document.
    if (base::Error err = common::bsonutil::ConvertJSONDocumentToBSON(index->Options, InvalidForms::kKeepDocument)) {
      return std::unexpected(base::Errorf("extended json error: %v", err));
    }
    // Values are replaced in place, so the key fields keep their order. {"a": 1, "b": -1} and
    // {"b": -1, "a": 1} are different indexes.
    for (auto& e : index->Key) {
      auto v = common::bsonutil::ParseJSONValue(std::move(e.value), InvalidForms::kKeepDocument);
      if (!v) return std::unexpected(base::Errorf("extended json in '%v' field: %v", e.key, v.error()));
      e.value = std::move(*v);
    }
    meta.Indexes.push_back(std::move(*index));
  }
  if (file.Options) {
    auto options = common::bsonutil::GetExtendedBsonD(std::move(*file.Options), InvalidForms::kKeepDocument);
    if (!options) return std::unexpected(base::Errorf("extended json in 'options': %v", options.error()));
    meta.Options = std::move(*options);
  }
  return meta;
}

// Cuts at the first dot only, since a collection name may hold dots itself: "shop.orders.old"
// gives "orders.old". Text without a dot, or starting with one, comes back whole.
std::string stripDBFromNS(std::string_view ns) {
  size_t dot = ns.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(ns);
  return std::string(ns.substr(dot + 1));
}

// Returns the definitions by database and then by collection, read from each database's
// system.indexes file. One unreadable file or bad definition fails the whole load.
std::expected<std::map<std::string, collectionIndexes, std::less<>>, base::Error> LoadIndexesFromBSON(
    common::intents::Manager& manager) {
  std::map<std::string, collectionIndexes, std::less<>> loaded;
  for (const std::string& db : manager.SystemIndexDBs()) {
    auto intent = manager.SystemIndexes(db);
    // Makes the entry even if the file turns out to hold no definitions, so each database listed
    // by the manager is present in a successful result.
    auto& collections = loaded[db];
    if (base::Error err = intent->BSONFile->Open()) return std::unexpected(err);
    auto closeFile = base::CloseOnExit::IgnoringErrors(
        *intent->BSONFile, "the file was only read: closing it cannot lose an index definition");
    common::db::DecodedBSONSource source(
        common::db::BSONSource::Open(std::make_unique<borrowedFile>(intent->BSONFile)));
    bson::D doc;
    while (source.Next(doc)) {
      IndexDocument index;
      const bson::Value* ns = nullptr;
      for (auto& e : doc) {
        if (e.key == "key") {
          if (const auto* key = e.value.Get<bson::D>()) index.Key = *key;
        } else {
          index.Options[e.key] = e.value;
        }
      }
      if (auto it = index.Options.find("ns"); it != index.Options.end()) ns = &it->second;
      // A missing "ns" and one that is not a string both end up as a null nsText, and both are
      // errors: without it the index cannot be assigned to a collection.
      const std::string* nsText = ns ? ns->Get<std::string>() : nullptr;
      if (!nsText) {
        return std::unexpected(base::Errorf(
            "error scanning system.indexes: an index definition in %v has no text namespace", intent->Location));
      }
      // nsText points into index.Options, so the collection name is copied out of it before
      // push_back moves the index away.
      collections[stripDBFromNS(*nsText)].push_back(std::move(index));
      doc.clear();
    }
    // Next returns false at the end of the file and on a failure alike; only Err tells a full read
    // from a broken one.
    if (base::Error err = source.Err()) return std::unexpected(base::Errorf("error scanning system.indexes: %v", err));
  }
  return loaded;
}

// Asks the server for a database's collection names once and answers later calls from that list.
// The lock is held during the request, so concurrent callers wait for the one listing instead of
// each sending their own.
std::expected<bool, base::Error> CollectionCommands::CollectionExists(const Intent& intent) {
  std::lock_guard lock(knownCollectionsMu_);
  auto& names = knownCollections_[intent.DB];
  // An empty list also stands for "not asked yet": after a failed listing, or for a database
  // without collections, the next call asks again.
  if (names.empty()) {
    auto session = EstablishSession(server_);
    if (!session) return std::unexpected(session.error());
    auto listed = (*session)->CollectionNames(intent.DB);
    if (!listed) return std::unexpected(listed.error());
    names = std::move(*listed);
  }
  return common::util::StringSliceContains(names, intent.C);
}

base::Error CollectionCommands::CreateCollection(const Intent& intent, const bson::D& options) {
  bson::D command;
  command.reserve(options.size() + 1);
  // The server takes the first field as the command's name, so "create" has to precede the
  // options.
  command.push_back({"create", intent.C});
  command.insert(command.end(), options.begin(), options.end());
  auto session = EstablishSession(server_);
  if (!session) return session.error();
  auto reply = (*session)->Run(intent.DB, command);
  // The session turns a reply without ok: 1 into an error of its errmsg.
  if (!reply) return base::Errorf("error running create command: %v", reply.error());
  return {};
}

// Changes the caller's definitions: "ns" is set to the target collection and "v" may be removed.
// Both the command and the legacy inserts then send these adjusted definitions. Lengths are
// checked before a session is opened, so one name that is too long means no index is sent.
base::Error CollectionCommands::CreateIndexes(const Intent& intent, std::vector<IndexDocument>& indexes) {
  for (auto& index : indexes) {
    index.Options["ns"] = intent.DB + "." + intent.C;
    auto name = index.Options.find("name");
    // For index "_id_" on shop.orders this is "shop.orders.$_id_", 17 bytes; that collection
    // leaves at most 114 bytes for an index name. The name is looked up with find because
    // operator[] would add an empty "name" to a definition lacking one.
    std::string indexNS =
        base::Sprintf("%v.$%v", index.Options["ns"], name == index.Options.end() ? bson::Value() : name->second);
    if (indexNS.size() > 127) {
      return base::Errorf("cannot restore index with namespace '%v': namespace is too long (max size is 127 bytes)",
                          indexNS);
    }
    if (!keepIndexVersion_) index.Options.erase("v");
  }
  auto session = EstablishSession(server_);
  if (!session) return session.error();
  (*session)->SetSafety(WriteSafety{});
  bson::A list;
  list.reserve(indexes.size());
  for (const auto& index : indexes) list.emplace_back(indexCommandDoc(index));
  bson::D command{{"createIndexes", intent.C}, {"indexes", std::move(list)}};
  auto reply = (*session)->Run(intent.DB, command);
  if (reply) return {};
  // Only a server that does not know the command gets the legacy inserts. Any other refusal
  // concerns the indexes themselves and is returned.
  if (reply.error().Text() != "no such cmd: createIndexes") {
    return base::Errorf("createIndex error: %v", reply.error());
  }
  Log(VerbosityInfo, "\tcreateIndexes command not supported, attemping legacy index insertion");
  // One insert per index, stopping at the first failure; indexes inserted before it are not taken
  // back.
  for (const auto& index : indexes) {
    auto name = index.Options.find("name");
    bson::Value nameValue = name == index.Options.end() ? bson::Value() : name->second;
    Logf(VerbosityInfo, "\tmanually creating index %v", nameValue);
    if (base::Error err = LegacyInsertIndex(intent, index)) {
      return base::Errorf("error creating index %v: %v", nameValue, err);
    }
  }
  return {};
}

base::Error CollectionCommands::LegacyInsertIndex(const Intent& intent, const IndexDocument& index) {
  auto session = EstablishSession(server_);
  if (!session) return session.error();
  (*session)->SetSafety(WriteSafety{});
  // The insert goes to the database's shared system.indexes, so the document's "ns" alone says
  // which collection is meant. CreateIndexes has set it by then.
  if (base::Error err = (*session)->Insert(intent.DB, "system.indexes", indexCommandDoc(index))) {
    return base::Errorf("insert error: %v", err);
  }
  return {};
}

// Leaves the names cached by CollectionExists as they are: a collection listed before the drop is
// still reported as existing afterwards.
base::Error CollectionCommands::DropCollection(const Intent& intent) {
  auto session = EstablishSession(server_);
  if (!session) return session.error();
  if (base::Error err = (*session)->DropCollection(intent.DB, intent.C)) {
    return base::Errorf("error dropping collection: %v", err);
  }
  return {};
}

}  // namespace zarvorestore
