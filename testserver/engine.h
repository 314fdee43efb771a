// The in-memory storage of the stand-in server: databases, collections with
// their creation options, indexes and validators, documents kept as their BSON
// bytes in natural (insertion) order, and the oplog of a replica-set member.
//
// Not thread-safe by itself: the server holds its one lock around every call.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/abort.h"
#include "platform/bson/value.h"
#include "testserver/matcher.h"

namespace testserver {

// A stored document's bytes, kept alive by whatever holds them (a block of
// many documents, the buffer a connection read it into, or a buffer of its
// own). Empty: no document.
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
// table of 32-bit key hashes (one probe run per insert, no allocation per
// key). Slots of 8 bytes keep the table small, so its probes stay in cache.
// Equal hashes are confirmed with the caller's key of the stored document.
class KeyIndex {
 public:
  // The position of the document whose key equals key, if any.
  template <class StoredKey>
  std::optional<uint64_t> Find(std::string_view key, const StoredKey& stored_key) const {
    if (slots_.empty()) return std::nullopt;
    uint32_t h = Hash(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.seq == kEmpty) return std::nullopt;
      if (s.seq != kGone && s.hash == h && stored_key(s.seq) == key) return s.seq;
    }
  }
  // Adds key -> seq; false (and nothing added) when an equal key is there.
  // One probe run both looks for the key and finds the slot to fill.
  template <class StoredKey>
  bool Insert(std::string_view key, uint64_t seq, const StoredKey& stored_key) {
    if (seq >= kGone) base::Abort("testserver: too many documents in one collection");
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    uint32_t h = Hash(key);
    size_t reuse = kNone;
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.seq == kEmpty) break;
      if (s.seq == kGone) {
        if (reuse == kNone) reuse = i;
      } else if (s.hash == h && stored_key(s.seq) == key) {
        return false;
      }
    }
    if (reuse == kNone) {
      reuse = i;
      ++used_;
    }
    slots_[reuse] = Slot{h, static_cast<uint32_t>(seq)};
    ++size_;
    return true;
  }
  // Removes the entry of document seq filed under key, if there is one.
  void Erase(std::string_view key, uint64_t seq) {
    if (slots_.empty()) return;
    uint32_t h = Hash(key);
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
  static constexpr uint32_t kEmpty = ~uint32_t{0};
  static constexpr uint32_t kGone = ~uint32_t{0} - 1;
  static constexpr size_t kNone = ~size_t{0};
  struct Slot {
    uint32_t hash = 0;
    uint32_t seq = kEmpty;
  };
  static uint32_t Hash(std::string_view key) {
    if (key.size() == 10 && key[0] == 10 && key[1] == 'i') {
      // An integer (EqualityKey's form: rank 10, 'i', the value): runs of
      // eight consecutive values share one cache line of slots, so the usual
      // ascending ids are filed without a cache miss each. The rest of the
      // value is mixed, so strided values still spread over the table.
      uint64_t v;
      std::memcpy(&v, key.data() + 2, 8);
      return Mix(v >> 3) + static_cast<uint32_t>(v & 7);
    }
    // Eight bytes at a time (keys are mostly 10 to 13 bytes), then a final
    // mix so the low bits (the slot) depend on every byte.
    uint64_t h = key.size() * 0x9e3779b97f4a7c15ull;
    size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, key.data() + i, 8);
      h = (h ^ w) * 0xff51afd7ed558ccdull;
      h ^= h >> 32;
    }
    if (i < key.size()) {
      uint64_t w = 0;
      std::memcpy(&w, key.data() + i, key.size() - i);
      h = (h ^ w) * 0xff51afd7ed558ccdull;
      h ^= h >> 32;
    }
    return Mix(h);
  }
  static uint32_t Mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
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
  KeyIndex entries;    // unique indexes only
};

struct Collection {
  bson::D options;
  std::optional<Matcher> validator;
  std::vector<Index> indexes;  // the _id index first
  size_t live = 0;             // documents not removed

  // Documents are in natural order; a removed document leaves an empty slot,
  // so a document's position (its "seq") never changes. slots() is one past
  // the last position.
  size_t slots() const { return docs_.size(); }
  // The bytes of document seq, valid while the collection keeps it; empty
  // when removed.
  std::string_view bytes(uint64_t seq) const { return std::string_view(docs_[seq].data, docs_[seq].size); }
  // A handle on document seq that keeps its bytes alive after the collection
  // lets go of them (a cursor's documents outlive a drop); empty when removed.
  DocPtr Get(uint64_t seq) const {
    const Stored& d = docs_[seq];
    if (!d.size) return DocPtr();
    return DocPtr(owners_[d.owner].bytes, std::string_view(d.data, d.size));
  }

  // Copies a document into the current block of documents (inserts of many
  // small documents cost no allocation each) and appends it.
  uint64_t Append(std::string_view raw);
  // Appends a document without copying it: its bytes stay where they are,
  // kept alive by owner, a slot from Hold.
  uint64_t AppendHeld(std::string_view raw, uint32_t owner);
  // Makes bytes an owner of documents to come, for AppendHeld.
  uint32_t Hold(std::shared_ptr<const void> bytes) { return NewOwner(std::move(bytes)); }
  // Replaces document seq with bytes of its own.
  void Set(uint64_t seq, std::string bytes);
  void Remove(uint64_t seq);

 private:
  // A stored document: its bytes and what holds them. The owner is counted
  // here, once per collection, rather than by a shared pointer per
  // document, so appending a document costs no atomic operation.
  struct Stored {
    const char* data = nullptr;
    uint32_t size = 0;  // 0: removed
    uint32_t owner = 0;
  };
  struct Owner {
    std::shared_ptr<const void> bytes;  // a block of documents, or one document's buffer
    size_t docs = 0;                    // documents of this collection in it
  };
  uint32_t NewOwner(std::shared_ptr<const void> bytes);
  // Drops one document's hold on its owner; an owner no document needs any
  // more (other than the block being filled) is let go.
  void Release(uint32_t owner);

  std::vector<Stored> docs_;
  std::vector<Owner> owners_;
  std::vector<uint32_t> free_owners_;  // slots of owners let go, for reuse
  char* block_ = nullptr;              // the block being filled, held by owners_[block_owner_]
  uint32_t block_owner_ = 0;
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
    bool oplog = false;        // a replica-set member logs every write
    int index_version = 2;     // the "v" of new indexes
    int64_t clock_offset = 0;  // seconds added to the clock for oplog timestamps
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
  // Inserts a batch of documents as they came off the wire (each is checked
  // here, "invalid BSON document" when malformed) into one collection, each
  // as Insert does, in order. Every refused document goes to on_error with its
  // position; an ordered batch stops at the first. Returns the number
  // inserted. What the documents share (the collection, its validator and
  // indexes) is looked up once.
  //
  // When owner is given, it holds the documents' bytes and will not change
  // them: documents are then kept in place instead of copied, and *kept is
  // set when any was (the caller must leave those bytes alone from then on).
  //
  // well_formed, when given, holds the caller's check of each document
  // (non-zero: well-formed), so that it can be done outside a lock; the
  // documents are then not checked again.
  int64_t InsertBatch(const std::string& db, const std::string& coll, std::span<const std::string_view> raws,
                      bool bypass_validation, bool ordered,
                      const std::function<void(size_t, const CommandError&)>& on_error,
                      std::shared_ptr<const void> owner = nullptr, bool* kept = nullptr,
                      std::span<const uint8_t> well_formed = {});

  // Deletes the matching documents (at most one when limit is 1).
  std::expected<int64_t, CommandError> Delete(const std::string& db, const std::string& coll, const bson::D& query,
                                              bool just_one);

  // Applies an update (a replacement document, or $set / $unset) to the first
  // document matching query; with upsert, inserts when none matches.
  std::expected<WriteResult, CommandError> Update(const std::string& db, const std::string& coll, const bson::D& query,
                                                  const bson::D& update, bool upsert);

  // Adds an index; an index of the same name and key is a no-op.
  std::optional<CommandError> CreateIndex(const std::string& db, const std::string& coll, bson::D spec);

  // The documents matching filter, sorted, after skip, at most limit (0: all).
  std::expected<std::vector<DocPtr>, CommandError> Query(const std::string& db, const std::string& coll,
                                                         const bson::D& filter, const bson::D& sort, int64_t skip,
                                                         int64_t limit);
  std::expected<int64_t, CommandError> Count(const std::string& db, const std::string& coll, const bson::D& filter);

  // Appends a no-op or command entry to the oplog (replica-set members only).
  void LogOp(std::string_view op, std::string_view ns, bson::Value o, std::optional<bson::D> o2 = std::nullopt);

  // The next oplog timestamp (seconds now, increasing ordinal).
  bson::Timestamp NextTimestamp();

  const Settings& settings() const { return settings_; }

 private:
  Collection& Ensure(const std::string& db, const std::string& coll);
  Collection& MakeCollection(const std::string& db, const std::string& coll, bson::D options, bool log);
  // The collection an insert goes to, and what its documents share.
  struct InsertTarget;
  std::optional<CommandError> InsertInto(InsertTarget& target, std::string_view raw, bool bypass_validation);
  std::optional<CommandError> CheckAndIndex(const std::string& db, const std::string& coll, Collection& c,
                                            std::string_view id_key, const bson::D* decoded, std::string_view raw,
                                            uint64_t seq, bool bypass_validation);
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
