// Reads of documents: find, count, the repair cursor and the legacy query
// message.
#include "testserver/server.h"

#include "testserver/bsonio.h"
#include "testserver/command_args.h"

namespace testserver {

using namespace args;

// Negative numbers are refused before the engine is asked. The matches are gathered under mu_, and
// CursorReply builds the answer from them once the lock is released.
bson::D Server::Find(Session& session, const std::string& db, bson::D& cmd) {
  std::string coll = GetString(cmd, "find");
  int64_t limit = GetInt(cmd, "limit", 0);
  int64_t batch = GetInt(cmd, "batchSize", 0);
  if (limit < 0 || batch < 0 || GetInt(cmd, "skip", 0) < 0) {
    return Error(2, "limit, skip and batchSize must not be negative", "BadValue");
  }
  bool single = GetBool(cmd, "singleBatch", false);
  std::vector<DocPtr> docs;
  {
    std::lock_guard lock(mu_);
    auto r = engine_.Query(db, coll, GetDoc(cmd, "filter"), GetDoc(cmd, "sort"), GetInt(cmd, "skip", 0), limit);
    if (!r) return Error(r.error());
    docs = std::move(*r);
  }
  return CursorReply(session, db + "." + coll, std::move(docs), batch, single, limit);
}

bson::D Server::RepairCursor(Session& session, const std::string& db, bson::D& cmd) {
  if (options_.no_repair_iterator) return Error(115, "repair iterator not supported", "CommandNotSupported");
  std::string coll = GetString(cmd, "repairCursor");
  std::vector<DocPtr> docs;
  {
    std::lock_guard lock(mu_);
    if (!engine_.Find(db, coll)) return Error(26, "ns does not exist", "NamespaceNotFound");
    // Empty filter and sort with zero skip and limit ask for the whole collection. Existence is
    // tested first under the same lock, so a missing collection gives error 26 rather than
    // whatever Query makes of it.
    auto r = engine_.Query(db, coll, {}, {}, 0, 0);
    if (!r) return Error(r.error());
    docs = std::move(*r);
  }
  return CursorReply(session, db + "." + coll, std::move(docs), 0, false, 0);
}

bson::D Server::Count(Session&, const std::string& db, bson::D& cmd) {
  std::string coll = GetString(cmd, "count");
  std::lock_guard lock(mu_);
  auto n = engine_.Count(db, coll, GetDoc(cmd, "query"));
  if (!n) return Error(n.error());
  int64_t skip = GetInt(cmd, "skip", 0), limit = GetInt(cmd, "limit", 0);
  // With 10 matches, skip 3 and limit -4 this gives 7, then min(7, 4) = 4; skip 12 gives 0 rather
  // than -2. A negative skip counts as 0, where Find refuses it, and a negative limit counts by
  // its size.
  int64_t count = std::max<int64_t>(0, *n - std::max<int64_t>(0, skip));
  if (limit != 0) count = std::min(count, limit < 0 ? -limit : limit);
  // n goes out as a 32-bit integer while it fits and widens to 64 bits above INT32_MAX.
  if (count <= INT32_MAX) return {{"n", static_cast<int32_t>(count)}, {"ok", 1.0}};
  return {{"n", count}, {"ok", 1.0}};
}

// There are two paths. A query on $cmd is a command and leaves logging, authorization and hooks to
// RunCommand; an ordinary query does these steps itself before it reads.
LegacyReply Server::Query(Session& s, std::string_view ns, int32_t flags, int32_t skip, int32_t to_return,
                          const bson::D& query) {
  LegacyReply reply;
  auto [db, coll] = SplitNs(ns);
  auto failure = [&](int code, const std::string& msg) {
    reply.flags = 2;  // query failure
    reply.documents.push_back(DocPtr::Own(Encode(bson::D{{"$err", msg}, {"code", code}})));
    return reply;
  };
  if (coll == "$cmd") {
    // The wrapper key has to come first, because a plain command may carry a field of that name
    // further on: {count: "people", query: {...}} runs as it stands. RunCommand takes a command it
    // can change, hence the copy.
    bson::D cmd = query;
    // A command with a read preference travels wrapped: {$query: cmd, ...}.
    if (const bson::Value* inner = Get(query, "$query"); inner && !query.empty() && query.front().key == "$query") {
      cmd = ToD(*inner);
    } else if (const bson::Value* inner2 = Get(query, "query");
               inner2 && !query.empty() && query.front().key == "query") {
      cmd = ToD(*inner2);
    }
    bson::D r = RunCommand(s, db, cmd);
    reply.documents.push_back(DocPtr::Own(Encode(r)));
    return reply;
  }
  // Logged in the form of the find command it stands for, with the
  // message's own fields (the flags say oplog replay, bit 3, and the like).
  LogCommand(db, {{"find", coll}, {"query", query}, {"skip", skip}, {"numberToReturn", to_return}, {"flags", flags}},
             nullptr, "query");
  if (!Authorized(s)) return failure(13, "not authorized for query on " + std::string(ns));
  if (options_.test_commands) {
    if (auto err = Intercept("find", std::string(ns))) return failure(err->code, err->msg);
  }
  // A wrapped query carries its filter under $query (or query) beside
  // modifiers such as $orderby, $snapshot, $readPreference, in any order.
  bson::D filter = query, sort;
  // $query is accepted at any position, but plain query only as the first key, since it is also a
  // legal field name in a filter: {age: 3, query: 1} stays a filter.
  const char* wrapper =
      Get(query, "$query")
          ? "$query"
          : (Get(query, "query") && !query.empty() && query.front().key == "query" ? "query" : nullptr);
  if (wrapper) {
    filter = GetDoc(query, wrapper);
    sort = GetDoc(query, "$orderby");
    if (sort.empty()) sort = GetDoc(query, "orderby");
  }
  // numberToReturn: 0 the default batch, 1 or negative a single batch.
  bool single = to_return < 0 || to_return == 1;
  // -5 gives a single batch of 5, and 20 a first batch of 20 with a cursor for the rest. The value
  // is widened before it is negated, so the lowest 32-bit number does not overflow.
  int64_t n = to_return < 0 ? -static_cast<int64_t>(to_return) : to_return;
  std::vector<DocPtr> docs;
  {
    std::lock_guard lock(mu_);
    if (auto cat = Catalogue(db, coll)) {
      auto m = Matcher::Parse(filter);
      if (!m) return failure(m.error().code, m.error().msg);
      int64_t skipped = 0;
      for (auto& d : *cat) {
        auto decoded = Decode(*d);
        if (decoded && m->Matches(*decoded)) {
          // The post-increment passes over exactly skip matches: with skip 2 the third match is
          // the first one kept.
          if (skipped++ < skip) continue;
          docs.push_back(d);
        }
      }
    } else {
      // The engine gets a limit only for a single batch. Otherwise the surplus must be fetched
      // too, because the cursor serves it later.
      auto r = engine_.Query(db, coll, filter, sort, skip, single ? n : 0);
      if (!r) return failure(r.error().code, r.error().msg);
      docs = std::move(*r);
    }
  }
  Cursor c;
  c.ns = std::string(ns);
  c.docs = std::move(docs);
  reply.documents = TakeBatch(c, n > 0 ? n : kDefaultFirstBatch);
  // A cursor is registered only when documents are left beyond c.pos and more than one batch is
  // allowed. The earlier lock on mu_ ended with its block, so it can be taken again here.
  if (!single && c.pos < c.docs.size()) {
    std::lock_guard lock(mu_);
    reply.cursor_id = NewCursorId();
    reply.starting_from = 0;
    cursors_.emplace(reply.cursor_id, std::move(c));
  }
  return reply;
}

}  // namespace testserver
