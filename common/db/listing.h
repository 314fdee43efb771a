// The collections of a database and the indexes of a collection, as the dump
// reads them: from the listing commands, or on servers that lack them from the
// legacy catalogue collections system.namespaces and system.indexes. Either
// way the caller gets a cursor of entries.
//
// The database and collection handles are on a session copy that the caller
// owns; the returned cursors use that session and must be read and dropped
// before it is closed. Everything runs on the calling thread; errors met while
// reading a returned cursor surface through its Err().
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "platform/bson/value.h"
#include "platform/driver/driver.h"

namespace common::db {

// The index definitions of collection, from {listIndexes: <name>, cursor: {}}
// on its database, continued on the namespace the reply names. Returns no
// cursor and no error when the server says "no collection". A server without
// the command ("no such cmd: ...") is read from <db>.system.indexes with the
// query {ns: "<db>.<coll>"}, logged at the detail level. Errors:
//   "error running `listIndexes`. Collection: `<db.coll>` Err: <cause>"
//   "server returned invalid cursor.ns `<ns>` on listIndexes for `<db.coll>`: <nil>"
std::expected<std::optional<driver::Cursor>, base::Error> GetIndexes(const driver::Collection& collection);

// A cursor of listing entries; full_names tells that each "name" is a full
// name ("<db>.<coll>", as the legacy catalogue lists them) rather than the
// bare collection name.
struct CollectionListing {
  driver::Cursor cursor;
  bool full_names = false;
};

// The listing entries of database: all of them when name is empty, else only
// that collection's, from {listCollections: 1[, filter: {name}], cursor: {}}.
// A server without the command is read from <db>.system.namespaces with the
// query {} or {name: "<db>.<name>"}, logged at the detail level. Errors:
//   "error running `listCollections`. Database: `<db>` Err: <cause>"
//   "server returned invalid cursor.ns `<ns>` on listCollections for `<db>`: <nil>"
std::expected<CollectionListing, base::Error> GetCollections(const driver::Database& database, std::string_view name);

// The whole listing entry of collection (its "name", "options" and whatever
// else the server lists), or none when the listing has no entry whose "name"
// is a text equal to the collection's name (its full name for the legacy
// catalogue). Errors: those of GetCollections unchanged, then the listing
// cursor's error.
std::expected<std::optional<bson::D>, base::Error> GetCollectionOptions(const driver::Collection& collection);

}  // namespace common::db
