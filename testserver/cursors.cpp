// Listings (databases, collections, indexes, the old catalogue collections)
// and the cursors every listing and query hands out.
#include "testserver/server.h"

#include <random>

#include "testserver/bsonio.h"
#include "testserver/command_args.h"

namespace testserver {

using namespace args;

namespace {

// Shared by GetMoreCmd and the legacy GetMore, so a cursor asked for on the wrong namespace is
// refused with the same text and code over both framings.
CommandError WrongNamespace(const std::string& asked, const std::string& cursor_ns) {
  return {13,
          "Requested getMore on namespace '" + asked + "', but cursor belongs to a different namespace " + cursor_ns,
          "Unauthorized"};
}

}  // namespace

// ---------------------------------------------------------------------------
// Listings

bson::D Server::ListDatabases(Session&, const std::string& db, bson::D&) {
  if (db != "admin") return Error(13, "listDatabases may only be run against the admin database.", "Unauthorized");
  std::lock_guard lock(mu_);
  bson::A list;
  double total = 0;
  for (const auto& [name, database] : engine_.databases()) {
    double size = 0;
    for (const auto& [cname, c] : database.collections) {
      // The size is the sum of the stored documents' lengths. A removed document leaves an empty
      // slot, which adds 0.
      for (uint64_t seq = 0; seq < c.slots(); ++seq) size += static_cast<double>(c.bytes(seq).size());
    }
    total += size;
    list.emplace_back(bson::D{{"name", name}, {"sizeOnDisk", size}, {"empty", database.collections.empty()}});
  }
  return {{"databases", std::move(list)}, {"totalSize", total}, {"ok", 1.0}};
}

bson::D Server::ListCollections(Session& session, const std::string& db, bson::D& cmd) {
  auto filter = Matcher::Parse(GetDoc(cmd, "filter"));
  if (!filter) return Error(filter.error());
  bson::D cursor = GetDoc(cmd, "cursor");
  std::vector<DocPtr> entries;
  {
    // The lock covers just the walk over the engine. It has to be released before CursorReply,
    // which locks mu_ itself when documents are left for a cursor.
    std::lock_guard lock(mu_);
    auto it = engine_.databases().find(db);
    if (it != engine_.databases().end()) {
      for (const auto& [name, c] : it->second.collections) {
        bson::D entry{{"name", name}, {"type", "collection"}, {"options", c.options}, {"info", bson::D{}}};
        // A collection made with autoIndexId false has no _id_ index in first place, so its entry
        // carries no idIndex.
        if (!c.indexes.empty() && c.indexes[0].name == "_id_") entry.push_back({"idIndex", c.indexes[0].spec});
        if (filter->Matches(entry)) entries.push_back(DocPtr::Own(Encode(entry)));
      }
    }
  }
  // A missing batchSize is read as 0, which CursorReply turns into its default first batch. The
  // final 0 means no limit.
  return CursorReply(session, db + ".$cmd.listCollections", std::move(entries), GetInt(cursor, "batchSize", 0), false,
                     0);
}

bson::D Server::ListIndexes(Session& session, const std::string& db, bson::D& cmd) {
  std::string coll = GetString(cmd, "listIndexes");
  bson::D cursor = GetDoc(cmd, "cursor");
  std::vector<DocPtr> entries;
  {
    std::lock_guard lock(mu_);
    Collection* c = engine_.Find(db, coll);
    if (!c) return Error(26, "no collection", "NamespaceNotFound");
    for (const auto& idx : c->indexes) entries.push_back(DocPtr::Own(Encode(idx.spec)));
  }
  return CursorReply(session, db + ".$cmd.listIndexes." + coll, std::move(entries), GetInt(cursor, "batchSize", 0),
                     false, 0);
}

std::optional<std::vector<DocPtr>> Server::Catalogue(const std::string& db, const std::string& coll) {
  // No value means the name is an ordinary collection for this wire version. An empty list means a
  // catalogue collection of a database that does not exist. No lock is taken here although engine_
  // is read, so the caller must hold mu_.
  if (options_.wire_version >= 3 || (coll != "system.namespaces" && coll != "system.indexes")) return std::nullopt;
  std::vector<DocPtr> out;
  auto it = engine_.databases().find(db);
  if (it == engine_.databases().end()) return out;
  for (const auto& [name, c] : it->second.collections) {
    if (coll == "system.namespaces") {
      bson::D entry{{"name", db + "." + name}};
      if (!c.options.empty()) entry.push_back({"options", c.options});
      out.push_back(DocPtr::Own(Encode(entry)));
      for (const auto& idx : c.indexes) {
        // Indexes are listed as namespaces too: index f0 on collection c of database d appears as
        // "d.c.$f0", right after "d.c".
        out.push_back(DocPtr::Own(Encode(bson::D{{"name", db + "." + name + ".$" + idx.name}})));
      }
    } else {
      for (const auto& idx : c.indexes) out.push_back(DocPtr::Own(Encode(idx.spec)));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Cursors

int64_t Server::NewCursorId() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  while (true) {
    // The shift leaves 62 random bits and the addition gives 1 to 2^62. An id is thus positive and
    // can't be 0, which tells a client that the cursor is finished. The caller holds mu_ while
    // cursors_ is searched.
    int64_t id = static_cast<int64_t>(rng() >> 2) + 1;
    if (!cursors_.count(id)) return id;
  }
}

std::vector<DocPtr> Server::TakeBatch(Cursor& c, int64_t n) {
  std::vector<DocPtr> batch;
  size_t bytes = 0;
  while (c.pos < c.docs.size()) {
    // An n of 0 or less sets no count limit, leaving the byte limit, the cursor's remaining count
    // and the end of the documents to stop the batch.
    if (n > 0 && static_cast<int64_t>(batch.size()) >= n) break;
    if (c.remaining == 0) break;
    DocPtr& d = c.docs[c.pos];
    // The first document is taken whatever its size. Without that exception one larger than
    // kMaxBatchBytes would give empty batches for ever.
    if (!batch.empty() && bytes + d->size() > kMaxBatchBytes) break;
    bytes += d->size();
    // Moved out: the cursor never looks back, and its hold on documents
    // already sent ends with the batch.
    batch.push_back(std::move(d));
    ++c.pos;
    // A cursor without a limit has remaining at -1, which is left alone here and so can't reach
    // the 0 that ends a batch.
    if (c.remaining > 0) --c.remaining;
  }
  return batch;
}

bson::D Server::CursorResult(Session& session, int64_t id, std::string ns, const char* batch_name,
                             std::vector<DocPtr> docs) {
  // With borrow_batches set, the documents are parked in the session and the returned document
  // holds nothing but ok. Whoever sends the reply must then take the body from cursor_batch.
  if (session.borrow_batches) {
    session.cursor_batch = CursorBatch{id, std::move(ns), batch_name, std::move(docs)};
    return {{"ok", 1.0}};
  }
  return CursorDoc(id, std::move(ns), batch_name, DocsToArray(docs));
}

bson::D Server::CursorReply(Session& session, std::string ns, std::vector<DocPtr> docs, int64_t batch_size,
                            bool single_batch, int64_t limit) {
  Cursor c;
  c.ns = ns;
  c.docs = std::move(docs);
  // With limit 250 and batch_size 100, first is 100 and remaining drops from 250 to 150 for later
  // batches. With limit 5 and no batch_size, first becomes 5 and no cursor is kept.
  c.remaining = limit > 0 ? limit : -1;
  int64_t first = batch_size > 0 ? batch_size : kDefaultFirstBatch;
  if (limit > 0 && limit < first) first = limit;
  std::vector<DocPtr> batch = TakeBatch(c, first);
  int64_t id = 0;
  // The cursor is local until now, so the first batch needs no lock. It is registered only when a
  // later getMore could still return something; otherwise the id stays 0.
  if (!single_batch && c.pos < c.docs.size() && c.remaining != 0) {
    std::lock_guard lock(mu_);
    id = NewCursorId();
    cursors_.emplace(id, std::move(c));
  }
  return CursorResult(session, id, std::move(ns), "firstBatch", std::move(batch));
}

bson::D Server::GetMoreCmd(Session& session, const std::string& db, bson::D& cmd) {
  const bson::Value* idv = Get(cmd, "getMore");
  // The id must be stored as a 64-bit integer; a 32-bit one is refused even if its value would
  // fit.
  if (!idv || !idv->Is<int64_t>()) {
    return Error(14, "GetMore command requires a 64-bit integer cursor id", "TypeMismatch");
  }
  int64_t id = *idv->Get<int64_t>();
  int64_t batch = GetInt(cmd, "batchSize", 0);
  std::string asked = db + "." + GetString(cmd, "collection");
  std::lock_guard lock(mu_);
  auto it = cursors_.find(id);
  if (it == cursors_.end()) return Error(43, "cursor id " + std::to_string(id) + " not found", "CursorNotFound");
  Cursor& c = it->second;
  // A cursor continues only on the namespace its reply named (for listings
  // "<db>.$cmd.listCollections" and the like).
  if (asked != c.ns) return Error(WrongNamespace(asked, c.ns));
  std::vector<DocPtr> docs = TakeBatch(c, batch);
  // The namespace is copied because c refers to the map entry, which the erase below destroys when
  // the cursor is used up.
  std::string ns = c.ns;
  int64_t out_id = id;
  if (c.pos >= c.docs.size() || c.remaining == 0) {
    cursors_.erase(it);
    out_id = 0;
  }
  return CursorResult(session, out_id, std::move(ns), "nextBatch", std::move(docs));
}

bson::D Server::KillCursorsCmd(Session&, const std::string&, bson::D& cmd) {
  bson::A killed, not_found;
  const bson::Value* ids = Get(cmd, "cursors");
  if (!ids || !ids->Is<bson::A>()) return Error(9, "killCursors requires a cursors array", "FailedToParse");
  std::lock_guard lock(mu_);
  for (const auto& v : *ids->Get<bson::A>()) {
    // A value that gives no integer id is reported as not found in the form it was sent, just like
    // an id with no cursor.
    auto id = AsInt64(v);
    if (id && cursors_.erase(*id)) {
      killed.push_back(*id);
    } else {
      not_found.push_back(v);
    }
  }
  return {{"cursorsKilled", std::move(killed)},
          {"cursorsNotFound", std::move(not_found)},
          {"cursorsAlive", bson::A{}},
          {"cursorsUnknown", bson::A{}},
          {"ok", 1.0}};
}

void Server::KillCursors(const std::vector<int64_t>& ids) {
  std::lock_guard lock(mu_);
  for (int64_t id : ids) cursors_.erase(id);
}

LegacyReply Server::GetMore(Session&, std::string_view ns, int32_t to_return, int64_t cursor_id) {
  LegacyReply reply;
  auto [db, coll] = SplitNs(ns);
  LogCommand(db, {{"getMore", cursor_id}, {"collection", coll}, {"numberToReturn", to_return}}, nullptr, "getMore");
  auto failure = [&](const CommandError& err) {
    reply.flags = 2;  // query failure
    reply.documents.push_back(DocPtr::Own(Encode(bson::D{{"$err", err.msg}, {"code", err.code}})));
    return reply;
  };
  // CursorNs releases mu_ before it returns, so the cursor can be killed by another thread in the
  // meantime. That is why it is looked up again under the lock further down.
  auto cursor_ns = CursorNs(cursor_id);
  if (!cursor_ns) {
    reply.flags = 1;  // cursor not found
    return reply;
  }
  if (*cursor_ns != ns) return failure(WrongNamespace(std::string(ns), *cursor_ns));
  // An error from Intercept also ends the cursor. This has to come before the lock below, since
  // KillCursors takes mu_ itself.
  if (auto err = options_.test_commands ? Intercept("getMore", *cursor_ns) : std::nullopt) {
    KillCursors({cursor_id});
    return failure(*err);
  }
  std::lock_guard lock(mu_);
  auto it = cursors_.find(cursor_id);
  if (it == cursors_.end()) {
    reply.flags = 1;
    return reply;
  }
  Cursor& c = it->second;
  // Read before TakeBatch moves pos on: after 101 documents have been sent, the next reply starts
  // from 101.
  reply.starting_from = static_cast<int32_t>(c.pos);
  // Widened before the sign is changed, because the smallest 32-bit value has no positive
  // counterpart in 32 bits. A negative count also closes the cursor after this batch, even with
  // documents left.
  int64_t n = to_return < 0 ? -static_cast<int64_t>(to_return) : to_return;
  reply.documents = TakeBatch(c, n);
  if (c.pos >= c.docs.size() || to_return < 0) {
    cursors_.erase(it);
  } else {
    reply.cursor_id = cursor_id;
  }
  return reply;
}

std::optional<std::string> Server::CursorNs(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = cursors_.find(id);
  if (it == cursors_.end()) return std::nullopt;
  // Returned as a copy, since the entry may be erased as soon as the lock is gone.
  return it->second.ns;
}

}  // namespace testserver
