// Collection metadata (options and index definitions from a metadata file or
// a legacy system.indexes file), and the commands sent around a collection's
// documents: the existence check, drop, create and index creation.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/intents/manager.h"
#include "platform/bson/value.h"
#include "zarvorestore/server.h"

namespace zarvorestore {

// One index definition: every field but "key", and the key in its order.
struct IndexDocument {
  bson::M Options;
  bson::D Key;
};

// Index definitions per collection, in the order met.
using collectionIndexes = std::map<std::string, std::vector<IndexDocument>, std::less<>>;

// What a metadata file holds: the collection's options in file order (absent
// when the file has none) and its indexes.
struct Metadata {
  std::optional<bson::D> Options;
  std::vector<IndexDocument> Indexes;
};

// Reads a metadata file's text; empty text is empty metadata. Extended JSON
// values become BSON ("extended json error: ..." and the like on failure); a
// document that has the keys of a $-key form but values the form refuses
// stays a document, since the dump writes database values only in forms
// that read back. Documents keep their order at every depth; only the
// fields of an index (but its key) become a map.
std::expected<Metadata, base::Error> MetadataFromJSON(std::string_view text);

// The index definitions of every database's legacy system.indexes file, per
// database and collection. Opens and closes those files.
std::expected<std::map<std::string, collectionIndexes, std::less<>>, base::Error> LoadIndexesFromBSON(
    common::intents::Manager& manager);

// The collection part of a namespace ("test.foo.bar" gives "foo.bar").
std::string stripDBFromNS(std::string_view ns);

// The commands around a collection over one server. The collection names of
// a database are listed once and kept: safe to call from every restore
// routine at once.
class CollectionCommands {
 public:
  // keepIndexVersion: index definitions keep their "v".
  CollectionCommands(Server& server, bool keepIndexVersion) : server_(server), keepIndexVersion_(keepIndexVersion) {}

  // Whether the server held the collection when its database was first asked.
  std::expected<bool, base::Error> CollectionExists(const common::intents::Intent& intent);
  base::Error CreateCollection(const common::intents::Intent& intent, const bson::D& options);
  // Sets each index's "ns" (and drops "v" unless it is kept), then creates
  // them in one command, or one by one on a server without createIndexes.
  base::Error CreateIndexes(const common::intents::Intent& intent, std::vector<IndexDocument>& indexes);
  base::Error LegacyInsertIndex(const common::intents::Intent& intent, const IndexDocument& index);
  base::Error DropCollection(const common::intents::Intent& intent);

 private:
  Server& server_;
  const bool keepIndexVersion_;

  std::mutex knownCollectionsMu_;  // guards knownCollections_
  std::map<std::string, std::vector<std::string>, std::less<>> knownCollections_;
};

}  // namespace zarvorestore
