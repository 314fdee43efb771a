/*
 * Stores documents in memory and applies inserts, updates, deletes, index builds and queries to
 * them. An insert takes or adds an _id, claims its key in the unique indexes and only then appends
 * the bytes; an update swaps the bytes of a slot, and a delete blanks it. The slot number, seq,
 * links index entries to documents and defines natural order, so scans have to skip blanked slots.
 * Index keys are derived from content, so old keys are erased while the old document is still at
 * hand. With the oplog on, changes are also recorded through LogOp in a collection of the local
 * database.
 */
#include "testserver/engine.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "platform/bson/raw.h"
#include "testserver/block_pool.h"
#include "testserver/bsonio.h"
#include "testserver/values.h"

namespace testserver {
namespace {

constexpr size_t kMaxDocumentSize = 16 * 1024 * 1024;

std::string Ns(const std::string& db, const std::string& coll) { return db + "." + coll; }

// Joins the equality keys of the indexed fields in index order. A field the document lacks is
// keyed as kNull, so two documents that both lack it clash in a unique index.
std::string IndexKeyOf(const Index& index, const bson::D& doc) {
  static const bson::Value kNull;
  std::string key;
  for (const auto& f : index.fields) {
    const bson::Value* v = ValueAtPath(doc, f);
    key += EqualityKey(v ? *v : kNull);
  }
  return key;
}

// MakeCollection puts this index in first place, and the lookups by _id in Delete and Query rely
// on that by checking indexes[0] alone.
Index MakeIdIndex(const std::string& ns, int version) {
  Index idx;
  idx.name = "_id_";
  idx.fields = {"_id"};
  idx.unique = true;
  idx.is_id = true;
  idx.spec = {{"v", version}, {"key", bson::D{{"_id", 1}}}, {"name", "_id_"}, {"ns", ns}};
  return idx;
}

// The _id value when the filter is exactly {_id: <plain value>}.
const bson::Value* IdEquality(const bson::D& filter) {
  // Any further condition rules the shortcut out, since a lookup by key would not be a plain
  // equality on _id any more.
  if (filter.size() != 1 || filter[0].key != "_id") return nullptr;
  const bson::Value& v = filter[0].value;
  // A document whose first key starts with '$', such as {$gt: 5}, holds operators and has to go
  // through the matcher. A document like {a: 1} is still a plain value.
  if (const bson::D* d = v.Get<bson::D>(); d && !d->empty() && !d->front().key.empty() && d->front().key[0] == '$') {
    return nullptr;
  }
  // Arrays and regular expressions can't be stored as an _id by an insert, so a key lookup can't
  // stand in for matching them.
  if (v.Is<bson::A>() || v.Is<bson::Regex>()) return nullptr;
  return &v;
}

std::expected<bson::D, CommandError> DecodeStored(std::string_view doc) {
  auto d = Decode(doc);
  if (!d) return std::unexpected(CommandError{2, "stored document is corrupt: " + d.error(), "BadValue"});
  return std::move(*d);
}

// Sets (or with unset, removes) a dotted path in doc, creating documents on
// the way as needed.
std::optional<CommandError> SetPath(bson::D& doc, std::string_view path, const bson::Value* value) {
  // Handles one step of the path and calls itself for the rest: "a.b.c" gives head "a" and then
  // "b.c" within that subdocument. Without a dot, substr takes the whole path as head.
  size_t dot = path.find('.');
  std::string head(path.substr(0, dot));
  auto it = std::find_if(doc.begin(), doc.end(), [&](const bson::Elem& e) { return e.key == head; });
  if (dot == std::string_view::npos) {
    if (!value) {
      if (it != doc.end()) doc.erase(it);
    } else if (it != doc.end()) {
      it->value = *value;
    } else {
      doc.push_back({head, *value});
    }
    return std::nullopt;
  }
  if (it == doc.end()) {
    // Removing a path whose parent is missing changes nothing, and must not create the parent on
    // the way.
    if (!value) return std::nullopt;
    doc.push_back({head, bson::D{}});
    // The iterator is fetched again because push_back may have moved the elements.
    it = doc.end() - 1;
  }
  bson::D* sub = it->value.Get<bson::D>();
  if (!sub) {
    // Below a value that is not a document there is nothing to remove, so unset succeeds. Setting
    // "a.b" where a is a number is an error that names 'b' as the field that can't be created.
    if (!value) return std::nullopt;
    return CommandError{28,
                        "Cannot create field '" + std::string(path.substr(dot + 1)) + "' in element {" + head + ": " +
                            ShellText(it->value) + "}",
                        "PathNotViable"};
  }
  return SetPath(*sub, path.substr(dot + 1), value);
}

// Changes doc in place, so an error can leave earlier modifiers applied. Callers pass a copy or a
// new document and throw it away on failure.
std::optional<CommandError> ApplyOperators(bson::D& doc, const bson::D& update) {
  for (const auto& op : update) {
    bool set = op.key == "$set";
    if (!set && op.key != "$unset") {
      return CommandError{9, "Unknown modifier: " + op.key, "FailedToParse"};
    }
    const bson::D* fields = op.value.Get<bson::D>();
    if (!fields)
      return CommandError{9, "Modifiers operate on fields but we found another type instead", "FailedToParse"};
    for (const auto& f : *fields) {
      if (f.key == "_id") {
        const bson::Value* old = bson::Lookup(doc, "_id");
        // The one change to _id let through is a $set to the value it already has. Removing it is
        // refused even when the value given matches.
        if (!set || !old || Compare(*old, f.value) != 0) {
          return CommandError{66, "Performing an update on the path '_id' would modify the immutable field '_id'",
                              "ImmutableField"};
        }
      }
      if (auto err = SetPath(doc, f.key, set ? &f.value : nullptr)) return err;
    }
  }
  return std::nullopt;
}

bool IsOperatorUpdate(const bson::D& update) {
  // The first key decides, and an empty update counts as a replacement. Mixed forms are caught
  // later: ApplyOperators refuses keys that are not modifiers, and Update refuses '$' keys in a
  // replacement.
  return !update.empty() && !update.front().key.empty() && update.front().key[0] == '$';
}

// The equality key of a document's _id, the same bytes EqualityKey gives:
// built in place for the common kinds (object ids and 32- and 64-bit
// integers), so most inserts build no string for it.
class IdKey {
 public:
  // From the _id element's kind and value bytes; an error for the kinds an
  // _id cannot have.
  std::optional<CommandError> Set(bson::Kind kind, std::string_view value) {
    if (kind == bson::Kind::kObjectId) {
      SetObjectId(value.data());
    } else if (kind == bson::Kind::kInt64) {
      SetInteger(ReadI64(value.data()));
    } else if (kind == bson::Kind::kInt32) {
      SetInteger(ReadI32(value.data()));
    } else {
      return SetOther(kind, value);
    }
    return std::nullopt;
  }
  void SetObjectId(const char* bytes) {
    buf_[0] = static_cast<char>(35);  // the object id rank, as EqualityKey writes it
    std::memcpy(buf_ + 1, bytes, 12);
    // One rank byte and the 12 bytes of the id.
    len_ = 13;
  }
  // A len_ of 0 says that the key is in other_. The view points into this object, which must
  // therefore outlive its use and not be set again meanwhile.
  std::string_view view() const { return len_ ? std::string_view(buf_, len_) : std::string_view(other_); }

 private:
  // Numbers of every width share one key when integral: rank, 'i', the
  // 64-bit value little-endian.
  void SetInteger(int64_t v) {
    buf_[0] = static_cast<char>(10);
    buf_[1] = 'i';
    // Shifting an unsigned copy gives the same bytes on any machine, for negative numbers too. The
    // value 258 is written as 2, 1 and six zero bytes after the two leading ones.
    uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) buf_[2 + i] = static_cast<char>(u >> (8 * i));
    len_ = 10;
  }
  [[gnu::noinline]] std::optional<CommandError> SetOther(bson::Kind kind, std::string_view value) {
    // Arrays and regular expressions are refused before any decoding. Other kinds get their key
    // from EqualityKey, and fail if the value can't be decoded.
    if (kind == bson::Kind::kArray) return CommandError{2, "can't use an array for _id", "BadValue"};
    if (kind == bson::Kind::kRegex) return CommandError{2, "can't use a regex for _id", "BadValue"};
    auto v = DecodeValue(kind, value);
    if (!v) return CommandError{2, "invalid _id: " + v.error(), "BadValue"};
    other_ = EqualityKey(*v);
    len_ = 0;
    return std::nullopt;
  }

  // Sized for the longer of the two forms built in place: 13 bytes for an object id against 10 for
  // an integer.
  char buf_[13];
  uint8_t len_ = 0;
  std::string other_;
};

[[gnu::noinline]] CommandError TooLarge(size_t size) {
  return CommandError{10334,
                      "object to insert too large. size in bytes: " + std::to_string(size) +
                          ", max size: " + std::to_string(kMaxDocumentSize),
                      "BSONObjectTooLarge"};
}

// raw with a new ObjectId _id put first, into with; key gets its key.
[[gnu::noinline]] std::string_view WithNewId(std::string_view raw, std::string& with, IdKey& key) {
  bson::ObjectId oid = bson::ObjectId::New();
  // The new element takes 17 bytes: 1 for the kind, 4 for "_id" with its terminator and 12 for the
  // id. An empty document of 5 bytes becomes one of 22.
  with.reserve(raw.size() + 17);
  PutI32(with, static_cast<int32_t>(raw.size() + 17));
  with.push_back(static_cast<char>(bson::Kind::kObjectId));
  with.append("_id", 4);
  with.append(reinterpret_cast<const char*>(oid.bytes.data()), 12);
  // The first four bytes of raw are its old length, already replaced by the new one above. The
  // returned view points into with, so the caller has to keep that string.
  with.append(raw.substr(4));
  key.SetObjectId(reinterpret_cast<const char*>(oid.bytes.data()));
  return with;
}

}  // namespace

uint32_t Collection::NewOwner(std::shared_ptr<const void> bytes) {
  uint32_t i;
  // Slots of released owners are reused, which keeps the numbers small enough for the 32-bit field
  // in each stored document.
  if (!free_owners_.empty()) {
    i = free_owners_.back();
    free_owners_.pop_back();
  } else {
    if (owners_.size() >= UINT32_MAX) base::Abort("testserver: too many document buffers in one collection");
    i = static_cast<uint32_t>(owners_.size());
    owners_.emplace_back();
  }
  // The count starts at 0, and the caller raises it when it stores a document that lies in these
  // bytes.
  owners_[i] = Owner{std::move(bytes), 0};
  return i;
}

void Collection::Release(uint32_t owner) {
  Owner& o = owners_[owner];
  // The count goes down in either case. The block now being filled keeps its slot even at 0,
  // because Append still writes to it; Append itself lets it go when it moves to another block.
  if (--o.docs > 0 || (block_ && owner == block_owner_)) return;
  o.bytes.reset();
  free_owners_.push_back(owner);
}

uint64_t Collection::Append(std::string_view raw) {
  if (raw.size() > UINT32_MAX) base::Abort("testserver: document too large to store");
  // A document is not split, so when the rest of the block is too short that rest stays unused and
  // a new block is begun.
  if (block_size_ - block_used_ < raw.size()) {
    std::shared_ptr<char[]> block;
    if (raw.size() <= kBlockSize) {
      block = BlockPool::Get().Take();
      block_size_ = kBlockSize;
    } else {
      // A document larger than a block gets a buffer of exactly its own size. That buffer is then
      // full, so the next document opens a new block.
      block_size_ = raw.size();
      block.reset(new char[block_size_]);
    }
    // Remembered now because NewOwner's result replaces block_owner_ below, and the old block may
    // still have to be released.
    uint32_t old = block_owner_;
    bool had_block = block_ != nullptr;
    block_ = block.get();
    block_used_ = 0;
    block_owner_ = NewOwner(std::move(block));
    // The block given up is let go once none of its documents is left.
    if (had_block && owners_[old].docs == 0) {
      owners_[old].bytes.reset();
      free_owners_.push_back(old);
    }
  }
  char* at = block_ + block_used_;
  std::memcpy(at, raw.data(), raw.size());
  block_used_ += raw.size();
  // The document is found by a pointer into the block, which stays valid as docs_ grows because
  // the bytes themselves do not move.
  docs_.push_back(Stored{at, static_cast<uint32_t>(raw.size()), block_owner_});
  ++owners_[block_owner_].docs;
  ++live;
  // The index of the new slot is the document's seq. Removed slots are not filled again by an
  // append, so a higher seq means a later insert.
  return docs_.size() - 1;
}

uint64_t Collection::AppendHeld(std::string_view raw, uint32_t owner) {
  if (raw.size() > UINT32_MAX) base::Abort("testserver: document too large to store");
  // Nothing is copied: raw must lie within the bytes that owner holds, and the raised count keeps
  // them until the document is removed or replaced.
  docs_.push_back(Stored{raw.data(), static_cast<uint32_t>(raw.size()), owner});
  ++owners_[owner].docs;
  ++live;
  return docs_.size() - 1;
}

void Collection::Set(uint64_t seq, std::string bytes) {
  auto own = std::make_shared<const std::string>(std::move(bytes));
  // The pointer is taken after the string has reached its final place on the heap. Short strings
  // keep their bytes inside the object, so a pointer taken before the move would dangle.
  Stored next{own->data(), static_cast<uint32_t>(own->size()), 0};
  next.owner = NewOwner(std::move(own));
  ++owners_[next.owner].docs;
  Stored& d = docs_[seq];
  // A size of 0 marks an empty slot, which becomes live by being filled. Otherwise the old bytes
  // lose one document and live stays the same.
  if (d.size) {
    Release(d.owner);
  } else {
    ++live;
  }
  d = next;
}

void Collection::Remove(uint64_t seq) {
  Stored& d = docs_[seq];
  if (!d.size) return;
  Release(d.owner);
  // The slot is blanked and not erased, so the seq of later documents, which index entries refer
  // to, stays right. A second removal returns early above.
  d = Stored{};
  --live;
}

std::optional<std::string> IdKeyOfRaw(std::string_view raw) {
  std::optional<std::string> key;
  // The walk stops at the first _id by returning false. No key comes back if there is no _id or
  // its value can't be decoded.
  WalkRaw(raw, [&](const RawElem& e) {
    if (e.key != "_id") return true;
    if (e.kind == bson::Kind::kObjectId) {
      // The same 13 bytes that IdKey builds for an object id. If the two differed, a stored
      // document would not be recognised as a duplicate.
      key = std::string(1, static_cast<char>(35)) + std::string(e.value);
    } else if (auto v = DecodeValue(e.kind, e.value)) {
      key = EqualityKey(*v);
    }
    return false;
  });
  return key;
}

CommandError DuplicateKey(const std::string& ns, const Index& index, const bson::D& doc) {
  static const bson::Value kNull;
  std::string text = "E11000 duplicate key error collection: " + ns + " index: " + index.name + " dup key: { ";
  for (size_t i = 0; i < index.fields.size(); ++i) {
    if (i) text += ", ";
    // A missing field is shown as kNull, matching how IndexKeyOf keyed it when the clash was
    // found.
    const bson::Value* v = ValueAtPath(doc, index.fields[i]);
    text += index.fields[i] + ": " + ShellText(v ? *v : kNull);
  }
  text += " }";
  return CommandError{11000, text, "DuplicateKey"};
}

// Gives null when either the database or the collection is missing, and creates neither. The
// pointer refers to the stored collection itself, so it must not be used after a drop.
Collection* Engine::Find(std::string_view db, std::string_view coll) {
  auto d = dbs_.find(std::string(db));
  if (d == dbs_.end()) return nullptr;
  auto c = d->second.collections.find(std::string(coll));
  return c == d->second.collections.end() ? nullptr : &c->second;
}

Collection& Engine::MakeCollection(const std::string& db, const std::string& coll, bson::D options, bool log) {
  Collection c;
  if (const bson::Value* v = bson::Lookup(options, "validator")) {
    auto m = Matcher::Parse(ToD(*v));
    // Create has already refused a validator that can't be parsed. An empty one is not kept, so
    // that inserts need not decode documents for it.
    if (m && !m->Empty()) c.validator = std::move(*m);
  }
  bool auto_id = true;
  if (const bson::Value* v = bson::Lookup(options, "autoIndexId")) auto_id = Truthy(*v);
  if (auto_id) c.indexes.push_back(MakeIdIndex(Ns(db, coll), settings_.index_version));
  c.options = options;
  // The assignment would replace a collection of the same name with all its documents. Both
  // callers look it up first.
  auto& slot = dbs_[db].collections[coll] = std::move(c);
  if (log) {
    // The entry has the collection's name first and then the options, such as {create: "c",
    // capped: true}.
    bson::D o{{"create", coll}};
    for (auto& e : options) o.push_back(e);
    LogOp("c", db + ".$cmd", bson::Value(std::move(o)));
  }
  return slot;
}

Collection& Engine::Ensure(const std::string& db, const std::string& coll) {
  if (Collection* c = Find(db, coll)) return *c;
  // A collection that comes into being through a write is logged like one created by command, so
  // its create entry precedes the first insert in the oplog.
  return MakeCollection(db, coll, {}, true);
}

std::optional<CommandError> Engine::Create(const std::string& db, const std::string& coll, bson::D options) {
  if (Find(db, coll)) return CommandError{48, "collection already exists", "NamespaceExists"};
  if (const bson::Value* v = bson::Lookup(options, "validator")) {
    if (!v->Is<bson::D>() && !v->Is<bson::M>() && !v->Is<bson::RawDoc>()) {
      return CommandError{2, "'validator' option must be a document", "BadValue"};
    }
    // Parsed before anything is made, so a bad validator leaves no collection behind.
    auto m = Matcher::Parse(ToD(*v));
    if (!m) return m.error();
  }
  MakeCollection(db, coll, std::move(options), true);
  return std::nullopt;
}

std::optional<CommandError> Engine::Drop(const std::string& db, const std::string& coll) {
  auto d = dbs_.find(db);
  if (d == dbs_.end() || !d->second.collections.erase(coll)) {
    return CommandError{26, "ns not found", "NamespaceNotFound"};
  }
  // A database goes away with its last collection, and so disappears from listings as well.
  if (d->second.collections.empty()) dbs_.erase(d);
  LogOp("c", db + ".$cmd", bson::Value(bson::D{{"drop", coll}}));
  return std::nullopt;
}

void Engine::DropDatabase(const std::string& db) {
  // Dropping a database that does not exist succeeds without an oplog entry.
  if (dbs_.erase(db)) LogOp("c", db + ".$cmd", bson::Value(bson::D{{"dropDatabase", 1}}));
}

std::optional<CommandError> Engine::CheckAndIndex(const std::string& db, const std::string& coll, Collection& c,
                                                  std::string_view id_key, const bson::D* decoded, std::string_view raw,
                                                  uint64_t seq, bool bypass_validation) {
  // decoded may be null only if no validator applies and _id is the one unique index;
  // InsertTarget's need_doc makes sure of that. raw is then decoded just for the error text.
  if (c.validator && !bypass_validation && !c.validator->Matches(*decoded)) {
    return CommandError{121, "Document failed validation", "DocumentValidationFailure"};
  }
  // Claim the key in every unique index; on a clash give back what was
  // claimed, so a refused document leaves no trace.
  size_t claimed = 0;
  std::optional<CommandError> err;
  for (; claimed < c.indexes.size(); ++claimed) {
    Index& idx = c.indexes[claimed];
    if (!idx.unique) continue;
    // The callback works out the key of a document already stored, given its seq. The _id key
    // comes ready from the caller, while other keys are computed from the decoded document.
    bool added = idx.is_id ? idx.entries.Insert(id_key, seq, [&](uint64_t s) { return StoredKey(c, idx, s); })
                           : idx.entries.Insert(IndexKeyOf(idx, *decoded), seq,
                                                [&](uint64_t s) { return StoredKey(c, idx, s); });
    if (!added) {
      if (decoded) {
        err = DuplicateKey(Ns(db, coll), idx, *decoded);
      } else {
        auto d = Decode(raw);
        err = DuplicateKey(Ns(db, coll), idx, d ? *d : bson::D{});
      }
      break;
    }
  }
  if (!err) return std::nullopt;
  // claimed is the position of the index that refused, so the ones before it are undone. With
  // unique indexes _id_, a and b and a clash on b, claimed is 2 and the entries in _id_ and a are
  // erased.
  for (size_t i = 0; i < claimed; ++i) {
    Index& idx = c.indexes[i];
    if (!idx.unique) continue;
    if (idx.is_id) {
      idx.entries.Erase(id_key, seq);
    } else {
      idx.entries.Erase(IndexKeyOf(idx, *decoded), seq);
    }
  }
  return err;
}

std::string Engine::StoredKey(const Collection& c, const Index& index, uint64_t seq) const {
  std::string_view doc = c.bytes(seq);
  if (doc.empty()) return {};
  // For _id the raw bytes are enough. Other indexes need the document decoded, and one that can't
  // be decoded gives an empty key.
  if (index.is_id) return IdKeyOfRaw(doc).value_or(std::string());
  auto d = Decode(doc);
  return d ? IndexKeyOf(index, *d) : std::string();
}

void Engine::Unindex(Collection& c, uint64_t seq, const bson::D& doc) {
  for (size_t i = 0; i < c.indexes.size(); ++i) {
    Index& idx = c.indexes[i];
    if (!idx.unique) continue;
    // doc must be the content the entries were made from, or the computed keys would miss them.
    // For the _id index this gives the same bytes as the key used on insert.
    std::string key = IndexKeyOf(idx, doc);
    idx.entries.Erase(key, seq);
  }
}

// Carries what a batch needs to work out just once from one document to the next. The names are
// held by reference, so the strings passed in must outlive it.
struct Engine::InsertTarget {
  InsertTarget(const std::string& d, const std::string& c) : db(d), coll(c) {}
  const std::string& db;
  const std::string& coll;
  // Found (or created) when the first document gets as far as needing it, so
  // that a batch whose documents are all refused early creates nothing.
  Collection* c = nullptr;
  bool need_doc = false;  // the validator or a unique index other than _id reads the document
  std::string ns;         // for the oplog
  // What holds the documents' bytes, when they may be kept in place; its
  // slot among the collection's owners once the first is kept.
  std::shared_ptr<const void> owner;
  std::optional<uint32_t> owner_slot;
};

std::optional<CommandError> Engine::InsertInto(InsertTarget& t, std::string_view raw, bool bypass_validation) {
  // Refused before the collection is looked up, so an oversized document does not bring a
  // collection into being.
  if (raw.size() > kMaxDocumentSize) return TooLarge(raw.size());
  IdKey id_key;
  std::string with_id;
  // The caller has checked the document, so its elements can be read as is.
  if (auto e = bson::RawView::FromValidated(raw).Lookup("_id")) {
    if (auto err = id_key.Set(e->kind(), e->value())) return err;
  } else {
    // raw now points into with_id, which lives until the function returns.
    raw = WithNewId(raw, with_id, id_key);
  }
  if (!t.c) {
    t.c = &Ensure(t.db, t.coll);
    // Worked out once per batch. When false, documents go in without being decoded, as just the
    // _id key has to be checked.
    t.need_doc =
        (t.c->validator && !bypass_validation) ||
        std::any_of(t.c->indexes.begin(), t.c->indexes.end(), [](const Index& i) { return i.unique && !i.is_id; });
    // ns stays empty when the insert is not to be logged, which the end of the function tests.
    if (settings_.oplog && t.db != "local") t.ns = Ns(t.db, t.coll);
  }
  Collection& c = *t.c;
  // The index entries are made before the document is stored, so they use the number of the slot
  // that the append below will create. Nothing may be appended to this collection in between.
  uint64_t seq = c.slots();
  if (t.need_doc) {
    auto d = Decode(raw);
    if (!d) return CommandError{2, "invalid document: " + d.error(), "BadValue"};
    if (auto err = CheckAndIndex(t.db, t.coll, c, id_key.view(), &*d, raw, seq, bypass_validation)) return err;
  } else if (auto err = CheckAndIndex(t.db, t.coll, c, id_key.view(), nullptr, raw, seq, bypass_validation)) {
    return err;
  }
  // A document given a new _id lies in with_id and not in the owner's bytes, so it has to be
  // copied into a block. The others stay in place, sharing one owner slot for the batch.
  if (t.owner && with_id.empty()) {
    if (!t.owner_slot) t.owner_slot = c.Hold(t.owner);
    c.AppendHeld(raw, *t.owner_slot);
  } else {
    c.Append(raw);
  }
  // Logged last, so a document refused by a check above leaves no oplog entry.
  if (!t.ns.empty()) LogOp("i", t.ns, bson::Value(bson::RawDoc{std::string(raw)}));
  return std::nullopt;
}

std::optional<CommandError> Engine::Insert(const std::string& db, const std::string& coll, std::string_view raw,
                                           bool bypass_validation) {
  InsertTarget target(db, coll);
  return InsertInto(target, raw, bypass_validation);
}

int64_t Engine::InsertBatch(const std::string& db, const std::string& coll, std::span<const std::string_view> raws,
                            bool bypass_validation, bool ordered,
                            const std::function<void(size_t, const CommandError&)>& on_error,
                            std::shared_ptr<const void> owner, bool* kept, std::span<const uint8_t> well_formed) {
  // The flags are used only if there is one for each document. Otherwise the documents are checked
  // here, since InsertInto reads their elements without checking.
  const bool checked = well_formed.size() == raws.size() && !raws.empty();
  InsertTarget target(db, coll);
  target.owner = std::move(owner);
  int64_t n = 0;
  for (size_t i = 0; i < raws.size(); ++i) {
    std::optional<CommandError> err;
    if (checked ? well_formed[i] == 0 : !ValidRaw(raws[i])) {
      err = CommandError{2, "invalid BSON document", "BadValue"};
    } else {
      err = InsertInto(target, raws[i], bypass_validation);
    }
    if (err) {
      on_error(i, *err);
      // An ordered batch ends at its first error. An unordered one goes on, so with three
      // documents of which the second is refused the result is 1 or 2.
      if (ordered) break;
      continue;
    }
    ++n;
  }
  // Tells the caller that stored documents still point into its buffer. It is set to true or left
  // alone, so the caller must give it a starting value.
  if (kept && target.owner_slot) *kept = true;
  return n;
}

std::expected<int64_t, CommandError> Engine::Delete(const std::string& db, const std::string& coll,
                                                    const bson::D& query, bool just_one) {
  Collection* c = Find(db, coll);
  // A missing collection gives 0 before the query is parsed, so a malformed query is not reported
  // in that case.
  if (!c) return 0;
  auto m = Matcher::Parse(query);
  if (!m) return std::unexpected(m.error());
  // Matches are gathered first and removed afterwards. An undecodable document met during the scan
  // thus ends the command with nothing deleted.
  std::vector<uint64_t> victims;
  std::vector<bson::D> docs;
  auto consider = [&](uint64_t seq) -> std::optional<CommandError> {
    auto d = DecodeStored(c->bytes(seq));
    if (!d) return d.error();
    if (m->Matches(*d)) {
      victims.push_back(seq);
      docs.push_back(std::move(*d));
    }
    return std::nullopt;
  };
  // At most one document can have a given _id, so a key lookup replaces the scan. Without an _id
  // index in first place the scan is used. The hit is still matched against the query.
  if (const bson::Value* id = IdEquality(query); id && !c->indexes.empty() && c->indexes[0].is_id) {
    auto seq =
        c->indexes[0].entries.Find(EqualityKey(*id), [&](uint64_t s) { return StoredKey(*c, c->indexes[0], s); });
    if (seq) {
      if (auto err = consider(*seq)) return std::unexpected(*err);
    }
  } else {
    for (uint64_t seq = 0; seq < c->slots(); ++seq) {
      if (c->bytes(seq).empty()) continue;
      if (auto err = consider(seq)) return std::unexpected(*err);
      if (just_one && !victims.empty()) break;
    }
  }
  for (size_t i = 0; i < victims.size(); ++i) {
    // The decoded copy supplies the keys to erase, and the slot is blanked after that. The oplog
    // gets an entry of its own for each document, naming it by _id.
    Unindex(*c, victims[i], docs[i]);
    c->Remove(victims[i]);
    if (settings_.oplog && db != "local") {
      const bson::Value* id = bson::Lookup(docs[i], "_id");
      LogOp("d", Ns(db, coll), bson::Value(bson::D{{"_id", id ? *id : bson::Value()}}));
    }
  }
  return static_cast<int64_t>(victims.size());
}

std::optional<CommandError> Engine::Replace(const std::string& db, const std::string& coll, Collection& c, uint64_t seq,
                                            bson::D doc) {
  auto old = DecodeStored(c.bytes(seq));
  if (!old) return old.error();
  // The old keys are withdrawn first. Otherwise a document that keeps its _id or another unique
  // value would clash with itself.
  Unindex(c, seq, *old);
  std::string raw = Encode(doc);
  const bson::Value* id = bson::Lookup(doc, "_id");
  std::string id_key = EqualityKey(id ? *id : bson::Value());
  if (auto err = CheckAndIndex(db, coll, c, id_key, &doc, raw, seq, true)) {
    // Put the old document's keys back.
    const bson::Value* oid = bson::Lookup(*old, "_id");
    // This can't clash, since the keys were given up just above and the failed attempt has
    // withdrawn its own. The empty raw is not read, because a decoded document is passed.
    CheckAndIndex(db, coll, c, EqualityKey(oid ? *oid : bson::Value()), &*old, "", seq, true);
    return err;
  }
  // The bytes are swapped after the new keys have been claimed, so a refused update leaves the
  // stored document as it was. The seq, and with it natural order, does not change.
  c.Set(seq, std::move(raw));
  return std::nullopt;
}

std::expected<WriteResult, CommandError> Engine::Update(const std::string& db, const std::string& coll,
                                                        const bson::D& query, const bson::D& update, bool upsert) {
  auto m = Matcher::Parse(query);
  if (!m) return std::unexpected(m.error());
  bool ops = IsOperatorUpdate(update);
  if (!ops) {
    for (const auto& e : update) {
      if (!e.key.empty() && e.key[0] == '$') {
        return std::unexpected(CommandError{9, "Unknown modifier: " + e.key, "FailedToParse"});
      }
    }
  }
  WriteResult result;
  Collection* c = Find(db, coll);
  std::optional<uint64_t> target;
  std::optional<bson::D> current;
  if (c) {
    // Takes the first match in natural order and stops, so at most one document is updated however
    // many match.
    for (uint64_t seq = 0; seq < c->slots(); ++seq) {
      if (c->bytes(seq).empty()) continue;
      auto d = DecodeStored(c->bytes(seq));
      if (!d) return std::unexpected(d.error());
      if (m->Matches(*d)) {
        target = seq;
        current = std::move(*d);
        break;
      }
    }
  }
  if (target) {
    bson::D next;
    const bson::Value* id = bson::Lookup(*current, "_id");
    if (ops) {
      // Works on a copy, so that a modifier failing halfway does not touch what is stored.
      next = *current;
      if (auto err = ApplyOperators(next, update)) return std::unexpected(*err);
    } else {
      const bson::Value* new_id = bson::Lookup(update, "_id");
      // A replacement may leave _id out or repeat the same value. Another value is refused before
      // any index is changed.
      if (new_id && id && Compare(*new_id, *id) != 0) {
        return std::unexpected(CommandError{
            66,
            "After applying the update, the (immutable) field '_id' was found to have been altered to _id: " +
                ShellText(*new_id),
            "ImmutableField"});
      }
      // The old _id is kept and moved to the front: {x: 1, _id: 5} replaces the document as {_id:
      // 5, x: 1}.
      if (id) next.push_back({"_id", *id});
      for (const auto& e : update) {
        if (e.key != "_id") next.push_back(e);
      }
    }
    if (auto err = Replace(db, coll, *c, *target, next)) return std::unexpected(*err);
    result.n = 1;
    result.modified = 1;
    if (settings_.oplog && db != "local") {
      // The update is logged as it was given, with the document it applied to named by _id in o2.
      LogOp("u", Ns(db, coll), bson::Value(update), bson::D{{"_id", id ? *id : bson::Value()}});
    }
    return result;
  }
  if (!upsert) return result;
  bson::D doc;
  if (ops) {
    // The new document starts from the query's plain equalities. Query {a: 1, b: {$gt: 5}} with
    // {$set: {c: 2}} gives {a: 1, c: 2}, and an _id is put in front below.
    for (const auto& e : query) {
      if (e.key.empty() || e.key[0] == '$') continue;
      const bson::D* d = e.value.Get<bson::D>();
      if (d && !d->empty() && !d->front().key.empty() && d->front().key[0] == '$') continue;
      SetPath(doc, e.key, &e.value);
    }
    if (auto err = ApplyOperators(doc, update)) return std::unexpected(*err);
  } else {
    doc = update;
  }
  if (!bson::Lookup(doc, "_id")) {
    const bson::Value* qid = bson::Lookup(query, "_id");
    // Query {_id: 7} with replacement {x: 1} gives {_id: 7, x: 1}. An _id condition that is a
    // document is not taken over, and a new object id is used.
    bson::Value id = qid && !qid->Is<bson::D>() ? *qid : bson::Value(bson::ObjectId::New());
    doc.insert(doc.begin(), bson::Elem{"_id", id});
  } else if (doc.front().key != "_id") {
    auto it = std::find_if(doc.begin(), doc.end(), [](const bson::Elem& e) { return e.key == "_id"; });
    // Copied before the erase, which would leave the iterator pointing at another element.
    bson::Elem id = *it;
    doc.erase(it);
    doc.insert(doc.begin(), std::move(id));
  }
  // Goes through the insert path, so the upsert is logged as an insert and skips the validator.
  if (auto err = Insert(db, coll, Encode(doc), true)) return std::unexpected(*err);
  result.n = 1;
  result.upserted = true;
  return result;
}

std::optional<CommandError> Engine::CreateIndex(const std::string& db, const std::string& coll, bson::D spec) {
  const bson::Value* key = bson::Lookup(spec, "key");
  const bson::Value* name = bson::Lookup(spec, "name");
  // The key and name are checked before Ensure, so a malformed request does not create the
  // collection.
  if (!key || !(key->Is<bson::D>() || key->Is<bson::M>()) || ToD(*key).empty()) {
    return CommandError{67, "index key pattern must be a non-empty document", "CannotCreateIndex"};
  }
  if (!name || !name->Is<std::string>()) {
    return CommandError{9, "index must have a name", "FailedToParse"};
  }
  bson::D keyd = ToD(*key);
  Collection& c = Ensure(db, coll);
  for (const auto& idx : c.indexes) {
    if (idx.name == *name->Get<std::string>()) {
      const bson::Value* k = bson::Lookup(idx.spec, "key");
      // Asking again for an index with the same name and key pattern succeeds and changes nothing.
      // Other options, such as unique, are not compared.
      if (k && CompareDocs(ToD(*k), keyd) == 0) return std::nullopt;
      return CommandError{86, "Index with name: " + idx.name + " already exists with different options",
                          "IndexKeySpecsConflict"};
    }
  }
  Index idx;
  idx.name = *name->Get<std::string>();
  // Only the field names are kept for building keys; the directions remain in the spec.
  for (const auto& e : keyd) idx.fields.push_back(e.key);
  const bson::Value* uniq = bson::Lookup(spec, "unique");
  idx.unique = uniq && Truthy(*uniq);
  std::string ns = Ns(db, coll);
  // The listed form: v, key, name, ns first, then the other options as given.
  const bson::Value* v = bson::Lookup(spec, "v");
  idx.spec = {{"v", v ? *v : bson::Value(settings_.index_version)}, {"key", keyd}, {"name", idx.name}, {"ns", ns}};
  for (const auto& e : spec) {
    if (e.key != "v" && e.key != "key" && e.key != "name" && e.key != "ns") idx.spec.push_back(e);
  }
  if (idx.unique) {
    // Existing documents are entered while the index is still a local object. A duplicate among
    // them returns an error and the collection's indexes stay as they were.
    for (uint64_t seq = 0; seq < c.slots(); ++seq) {
      if (c.bytes(seq).empty()) continue;
      auto d = DecodeStored(c.bytes(seq));
      if (!d) return d.error();
      if (!idx.entries.Insert(IndexKeyOf(idx, *d), seq, [&](uint64_t s) { return StoredKey(c, idx, s); })) {
        return DuplicateKey(ns, idx, *d);
      }
    }
  }
  c.indexes.push_back(std::move(idx));
  if (settings_.oplog && db != "local") {
    bson::D o{{"createIndexes", coll}};
    for (const auto& e : c.indexes.back().spec) {
      // The listed ns is left out, since the entry already names the database and the collection.
      if (e.key != "ns") o.push_back(e);
    }
    LogOp("c", db + ".$cmd", bson::Value(std::move(o)));
  }
  return std::nullopt;
}

std::expected<std::vector<DocPtr>, CommandError> Engine::Query(const std::string& db, const std::string& coll,
                                                               const bson::D& filter, const bson::D& sort, int64_t skip,
                                                               int64_t limit) {
  auto m = Matcher::Parse(filter);
  if (!m) return std::unexpected(m.error());
  auto spec = ParseSort(sort);
  if (!spec) return std::unexpected(spec.error());
  std::vector<DocPtr> out;
  Collection* c = Find(db, coll);
  if (!c) return out;
  if (skip < 0) skip = 0;
  // A negative limit counts by its magnitude, so -5 returns up to 5 documents. A limit of 0 sets
  // none.
  if (limit < 0) limit = -limit;

  if (spec->keys.empty() || spec->Natural()) {
    bool backward = !spec->keys.empty() && spec->NaturalDirection() < 0;
    auto visit = [&](uint64_t seq) -> std::optional<CommandError> {
      // With an empty filter nothing is decoded, and the result refers to documents by slot alone.
      if (!m->Empty()) {
        auto d = DecodeStored(c->bytes(seq));
        if (!d) return d.error();
        if (!m->Matches(*d)) return std::nullopt;
      }
      // Skipping is counted after matching, so documents that fail the filter do not use up the
      // skip.
      if (skip > 0) {
        --skip;
        return std::nullopt;
      }
      out.push_back(c->Get(seq));
      return std::nullopt;
    };
    auto full = [&] { return limit > 0 && static_cast<int64_t>(out.size()) >= limit; };
    if (const bson::Value* id = IdEquality(filter); id && !backward && !c->indexes.empty() && c->indexes[0].is_id) {
      auto seq =
          c->indexes[0].entries.Find(EqualityKey(*id), [&](uint64_t s) { return StoredKey(*c, c->indexes[0], s); });
      if (seq) {
        if (auto err = visit(*seq)) return std::unexpected(*err);
      }
      // Returns even when nothing was found, because the index covers the stored documents and a
      // scan could add nothing.
      return out;
    }
    if (m->Empty() && limit == 0) out.reserve(c->live);
    if (backward) {
      // The test compares before it subtracts, so with 3 slots it visits 2, 1 and 0 and then
      // stops, although seq is unsigned and can't go below zero.
      for (uint64_t seq = c->slots(); seq-- > 0 && !full();) {
        if (c->bytes(seq).empty()) continue;
        if (auto err = visit(seq)) return std::unexpected(*err);
      }
    } else {
      for (uint64_t seq = 0; seq < c->slots() && !full(); ++seq) {
        if (c->bytes(seq).empty()) continue;
        if (auto err = visit(seq)) return std::unexpected(*err);
      }
    }
    return out;
  }

  std::vector<std::pair<bson::D, uint64_t>> matched;
  for (uint64_t seq = 0; seq < c->slots(); ++seq) {
    if (c->bytes(seq).empty()) continue;
    auto d = DecodeStored(c->bytes(seq));
    if (!d) return std::unexpected(d.error());
    if (m->Matches(*d)) matched.emplace_back(std::move(*d), seq);
  }
  // Equal keys keep natural order: ties are broken by position.
  std::vector<size_t> order(matched.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Positions are sorted in place of the decoded documents, which avoids moving them and lets the
  // original position settle ties.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    int c = CompareForSort(*spec, matched[a].first, matched[b].first);
    return c != 0 ? c < 0 : a < b;
  });
  // The start is capped at the number of matches: a skip of 10 with 4 matches starts at 4 and
  // returns nothing.
  for (size_t i = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(matched.size())));
       i < order.size() && !(limit > 0 && static_cast<int64_t>(out.size()) >= limit); ++i) {
    out.push_back(c->Get(matched[order[i]].second));
  }
  return out;
}

std::expected<int64_t, CommandError> Engine::Count(const std::string& db, const std::string& coll,
                                                   const bson::D& filter) {
  Collection* c = Find(db, coll);
  if (!c) return 0;
  // Without a filter the running count of live slots is the answer, so no slot has to be visited.
  if (filter.empty()) return static_cast<int64_t>(c->live);
  auto r = Query(db, coll, filter, {}, 0, 0);
  if (!r) return std::unexpected(r.error());
  return static_cast<int64_t>(r->size());
}

bson::Timestamp Engine::NextTimestamp() {
  // A clock set late may not wrap: it stops at the last second instead.
  uint32_t now = static_cast<uint32_t>(
      std::min<int64_t>(static_cast<int64_t>(std::time(nullptr)) + settings_.clock_offset, UINT32_MAX));
  // Within one second, or if the clock goes back, the seconds stay and the counter rises. Clock
  // readings of 100, 100, 99 and 101 give (100, 1), (100, 2), (100, 3) and (101, 1), so later
  // entries sort after earlier ones.
  if (now > last_ts_seconds_) {
    last_ts_seconds_ = now;
    last_ts_inc_ = 1;
  } else {
    ++last_ts_inc_;
  }
  return bson::Timestamp{last_ts_seconds_, last_ts_inc_};
}

void Engine::LogOp(std::string_view op, std::string_view ns, bson::Value o, std::optional<bson::D> o2) {
  if (!settings_.oplog) return;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  bson::D entry{{"ts", NextTimestamp()},
                {"h", static_cast<int64_t>(rng())},
                {"v", 2},
                {"op", std::string(op)},
                {"ns", std::string(ns)},
                {"o", std::move(o)}};
  if (o2) entry.push_back({"o2", std::move(*o2)});
  Collection* c = Find("local", "oplog.rs");
  if (!c) {
    Collection oplog;
    oplog.options = {{"capped", true}, {"size", static_cast<int64_t>(1) << 30}, {"autoIndexId", false}};
    // The oplog is made here and not through MakeCollection, so it has no _id index and its own
    // creation is not logged. It is looked up for each entry, so one that was dropped is made
    // again.
    c = &(dbs_["local"].collections["oplog.rs"] = std::move(oplog));
  }
  // Appended directly, without the checks and index entries of an insert, as the entries carry no
  // _id.
  c->Append(Encode(entry));
}

}  // namespace testserver
