// The in-memory storage of the stand-in server: databases, collections with
// their creation options, indexes and validators, documents kept as their BSON
// bytes in natural (insertion) order, and the oplog of a replica-set member.
//
// Not thread-safe by itself: the server holds its one lock around every call.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/bson/value.h"
#include "testserver/matcher.h"

namespace testserver {

using DocPtr = std::shared_ptr<const std::string>;

struct Index {
  bson::D spec;  // as listed: v, key, name, ns and the other options
  std::string name;
  std::vector<std::string> fields;
  bool unique = false;
  std::unordered_map<std::string, uint64_t> entries;  // equality key -> document (unique only)
};

struct Collection {
  bson::D options;
  std::optional<Matcher> validator;
  std::vector<Index> indexes;  // the _id index first
  std::map<uint64_t, DocPtr> docs;
  uint64_t next_seq = 1;
};

struct Database {
  std::map<std::string, Collection> collections;
};

// Counts of a write.
struct WriteResult {
  int64_t n = 0;
  int64_t modified = 0;
  bool upserted = false;
};

class Engine {
 public:
  struct Settings {
    bool oplog = false;     // a replica-set member logs every write
    int index_version = 2;  // the "v" of new indexes
  };
  explicit Engine(Settings settings) : settings_(settings) {}

  const std::map<std::string, Database>& databases() const { return dbs_; }
  Collection* Find(std::string_view db, std::string_view coll);

  // Creates a collection; "collection already exists" (48) when it does.
  std::optional<CommandError> Create(const std::string& db, const std::string& coll, bson::D options);
  // Drops a collection; "ns not found" (26) when there is none.
  std::optional<CommandError> Drop(const std::string& db, const std::string& coll);
  void DropDatabase(const std::string& db);

  // Inserts one document given as its bytes (already checked to be one
  // well-formed document). Adds an _id when there is none. Creates the
  // collection when needed.
  std::optional<CommandError> Insert(const std::string& db, const std::string& coll, std::string raw,
                                     bool bypass_validation);

  // Deletes the matching documents (at most one when limit is 1).
  std::expected<int64_t, CommandError> Delete(const std::string& db, const std::string& coll,
                                              const bson::D& query, bool just_one);

  // Applies an update (a replacement document, or $set / $unset) to the first
  // document matching query; with upsert, inserts when none matches.
  std::expected<WriteResult, CommandError> Update(const std::string& db, const std::string& coll,
                                                  const bson::D& query, const bson::D& update, bool upsert);

  // Adds an index; an index of the same name and key is a no-op.
  std::optional<CommandError> CreateIndex(const std::string& db, const std::string& coll, bson::D spec);

  // The documents matching filter, sorted, after skip, at most limit (0: all).
  std::expected<std::vector<DocPtr>, CommandError> Query(const std::string& db, const std::string& coll,
                                                         const bson::D& filter, const bson::D& sort,
                                                         int64_t skip, int64_t limit);
  std::expected<int64_t, CommandError> Count(const std::string& db, const std::string& coll,
                                             const bson::D& filter);

  // Appends a no-op or command entry to the oplog (replica-set members only).
  void LogOp(std::string_view op, std::string_view ns, bson::Value o, std::optional<bson::D> o2 = std::nullopt);

  // The next oplog timestamp (seconds now, increasing ordinal).
  bson::Timestamp NextTimestamp();

  const Settings& settings() const { return settings_; }

 private:
  Collection& Ensure(const std::string& db, const std::string& coll);
  Collection& MakeCollection(const std::string& db, const std::string& coll, bson::D options, bool log);
  std::optional<CommandError> CheckAndIndex(const std::string& ns, Collection& c, const std::string& id_key,
                                            const bson::D* decoded, std::string_view raw, uint64_t seq,
                                            bool bypass_validation);
  void Unindex(Collection& c, uint64_t seq, const bson::D& doc);
  std::optional<CommandError> Replace(const std::string& db, const std::string& coll, Collection& c, uint64_t seq,
                                      bson::D doc);

  Settings settings_;
  std::map<std::string, Database> dbs_;
  uint32_t last_ts_seconds_ = 0;
  uint32_t last_ts_inc_ = 0;
};

// The equality key of a document's _id as stored (the first top-level "_id").
std::optional<std::string> IdKeyOfRaw(std::string_view raw);
// The "E11000 duplicate key error ..." error.
CommandError DuplicateKey(const std::string& ns, const Index& index, const bson::D& doc);

}  // namespace testserver
