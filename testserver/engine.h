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
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/bson/value.h"
#include "testserver/matcher.h"

namespace testserver {

// A stored document's bytes, kept alive by whatever holds them (a block of
// many documents, or a buffer of its own). Empty: no document.
class DocPtr {
 public:
  DocPtr() = default;
  DocPtr(std::shared_ptr<const void> owner, std::string_view bytes) : owner_(std::move(owner)), bytes_(bytes) {}
  // A document in a buffer of its own.
  static DocPtr Own(std::string bytes) {
    auto s = std::make_shared<const std::string>(std::move(bytes));
    std::string_view v = *s;
    return DocPtr(std::move(s), v);
  }
  std::string_view operator*() const { return bytes_; }
  const std::string_view* operator->() const { return &bytes_; }
  explicit operator bool() const { return !bytes_.empty(); }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
};

// A unique index: equality key -> document position, in an open-addressing
// table of key hashes (one probe run per insert, no allocation per key).
// Equal hashes are confirmed with the caller's key of the stored document.
class KeyIndex {
 public:
  // The position of the document whose key equals key, if any.
  template <class StoredKey>
  std::optional<uint64_t> Find(std::string_view key, const StoredKey& stored_key) const {
    if (slots_.empty()) return std::nullopt;
    uint64_t h = Hash(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.seq == kEmpty) return std::nullopt;
      if (s.seq != kGone && s.hash == h && stored_key(s.seq) == key) return s.seq;
    }
  }
  // Adds key -> seq; false (and nothing added) when an equal key is there.
  template <class StoredKey>
  bool Insert(std::string_view key, uint64_t seq, const StoredKey& stored_key) {
    if (Find(key, stored_key)) return false;
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    uint64_t h = Hash(key);
    size_t i = h & mask_;
    while (slots_[i].seq != kEmpty && slots_[i].seq != kGone) i = (i + 1) & mask_;
    if (slots_[i].seq == kEmpty) ++used_;
    slots_[i] = Slot{h, seq};
    ++size_;
    return true;
  }
  // Removes the entry of document seq filed under key, if there is one.
  void Erase(std::string_view key, uint64_t seq) {
    if (slots_.empty()) return;
    uint64_t h = Hash(key);
    for (size_t i = h & mask_; slots_[i].seq != kEmpty; i = (i + 1) & mask_) {
      if (slots_[i].seq == seq && slots_[i].hash == h) {
        slots_[i].seq = kGone;
        --size_;
        return;
      }
    }
  }
  size_t size() const { return size_; }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static constexpr uint64_t kGone = ~uint64_t{0} - 1;
  struct Slot {
    uint64_t hash = 0;
    uint64_t seq = kEmpty;
  };
  static uint64_t Hash(std::string_view key) {
    // FNV-1a, then a final mix so the low bits (the slot) depend on every byte.
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
  }
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(16, old.size() * 2), Slot{});
    mask_ = slots_.size() - 1;
    used_ = 0;
    for (const Slot& s : old) {
      if (s.seq == kEmpty || s.seq == kGone) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].seq != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
      ++used_;
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;  // slots not empty (live or gone)
  size_t size_ = 0;
};

struct Index {
  bson::D spec;  // as listed: v, key, name, ns and the other options
  std::string name;
  std::vector<std::string> fields;
  bool unique = false;
  bool is_id = false;  // the _id index, keyed by the stored _id alone
  KeyIndex entries;  // unique indexes only
};

struct Collection {
  bson::D options;
  std::optional<Matcher> validator;
  std::vector<Index> indexes;  // the _id index first
  // Documents in natural order; a removed document leaves an empty slot, so
  // a document's position (its "seq") never changes.
  std::vector<DocPtr> docs;
  size_t live = 0;

  // Copies a document into the current block of documents (inserts of many
  // small documents cost no allocation each) and appends it.
  uint64_t Append(std::string_view raw);
  void Set(uint64_t seq, DocPtr doc) { docs[seq] = std::move(doc); }
  void Remove(uint64_t seq) {
    if (docs[seq]) --live;
    docs[seq] = DocPtr();
  }

 private:
  std::shared_ptr<char[]> block_;
  size_t block_size_ = 0;
  size_t block_used_ = 0;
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
  std::optional<CommandError> Insert(const std::string& db, const std::string& coll, std::string_view raw,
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
  // The key under which index files the stored document seq.
  std::string StoredKey(const Collection& c, const Index& index, uint64_t seq) const;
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
