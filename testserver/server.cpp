/*
 * Dispatches commands and carries out writes, oplog application, user management and
 * authentication. RunCommand is the common gate: it logs, looks the name up in Commands, checks
 * wire version, authorization, master state and test hooks in that order, and then calls the
 * handler. Legacy inserts do not pass that gate; they make their own checks and leave the outcome
 * in the session for getLastError. mu_ guards engine_, fault_mu_ the injected faults and log_mu_
 * the command log. Handlers take mu_ themselves, so RunCommand must be called without it, while
 * FindUser, ApplyEntry and InsertOne rely on their caller's lock.
 */
#include "testserver/server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include "testserver/bsonio.h"
#include "testserver/command_args.h"
#include "testserver/scram.h"
#include "testserver/values.h"

namespace testserver {

// Destroying the ScramConversation that scram holds needs its full type, which scram.h supplies in
// this file.
Session::Session() = default;
Session::~Session() = default;

using namespace args;

// Names match exactly, case included, so a command with two spellings needs two entries. A fifth
// value of true marks a write, which RunCommand refuses when options_.not_master is set. The table
// is built on the first call and shared by the connections from then on.
const std::vector<std::pair<std::string, Server::CommandInfo>>& Server::Commands() {
  // name, handler, first wire version that has it, allowed before
  // authentication, only with test commands enabled.
  static const std::vector<std::pair<std::string, CommandInfo>> kCommands = {
      {"isMaster", {&Server::IsMaster, 0, true, false}},
      {"ismaster", {&Server::IsMaster, 0, true, false}},
      {"hello", {&Server::Hello, 0, true, false}},
      {"buildInfo", {&Server::BuildInfo, 0, true, false}},
      {"buildinfo", {&Server::BuildInfo, 0, true, false}},
      {"ping", {&Server::Ping, 0, true, false}},
      {"getParameter", {&Server::GetParameter, 0, false, false}},
      {"listDatabases", {&Server::ListDatabases, 0, false, false}},
      {"count", {&Server::Count, 0, false, false}},
      {"create", {&Server::Create, 0, false, false, true}},
      {"drop", {&Server::Drop, 0, false, false, true}},
      {"dropDatabase", {&Server::DropDatabase, 0, false, false, true}},
      {"applyOps", {&Server::ApplyOps, 0, false, false, true}},
      {"_mergeAuthzCollections", {&Server::MergeAuthz, 0, false, false, true}},
      {"getLastError", {&Server::GetLastError, 0, true, false}},
      {"getlasterror", {&Server::GetLastError, 0, true, false}},
      {"saslStart", {&Server::SaslStart, 0, true, false}},
      {"saslContinue", {&Server::SaslContinue, 0, true, false}},
      {"insert", {&Server::Insert, 2, false, false, true}},
      {"delete", {&Server::Delete, 2, false, false, true}},
      {"createIndexes", {&Server::CreateIndexes, 2, false, false, true}},
      {"listCollections", {&Server::ListCollections, 3, false, false}},
      {"listIndexes", {&Server::ListIndexes, 3, false, false}},
      {"repairCursor", {&Server::RepairCursor, 3, false, false}},
      {"find", {&Server::Find, 4, false, false}},
      {"getMore", {&Server::GetMoreCmd, 4, false, false}},
      {"killCursors", {&Server::KillCursorsCmd, 4, false, false}},
      {"setTestFault", {&Server::SetTestFault, 0, true, true}},
      {"getCommandLog", {&Server::GetCommandLog, 0, true, true}},
      {"getTestHooks", {&Server::GetTestHooks, 0, true, true}},
  };
  return kCommands;
}

// The engine settings read options_ and not the parameter, which has been moved from by then. A
// requested oplog time is turned into an offset from the present clock: a time 700 seconds in the
// past gives -700, and no request gives 0.
Server::Server(Options options)
    : options_(std::move(options)),
      engine_(Engine::Settings{
          !options_.repl_set.empty(), options_.wire_version >= 6 ? 2 : 1,
          options_.oplog_time > 0 ? options_.oplog_time - static_cast<int64_t>(std::time(nullptr)) : 0}) {
  address_ = options_.host + ":" + std::to_string(options_.port);
  if (!options_.repl_set.empty()) {
    // Logged before the users and the sample are created, so this entry precedes whatever their
    // writes add.
    engine_.LogOp("n", "", bson::Value(bson::D{{"msg", "initiating set"}}));
  }
  for (const auto& u : options_.users) CreateUser(u);
  if (options_.sample_size > 0) LoadSample(options_.sample_size);
}

Server::~Server() = default;

// Takes mu_, so the address must not be changed from code that already holds it.
void Server::SetAddress(std::string address) {
  std::lock_guard lock(mu_);
  address_ = std::move(address);
}

bson::D Server::Error(const CommandError& err) const { return Error(err.code, err.msg, err.code_name); }

// Failures are ordinary reply documents with ok 0.0, not exceptions, so a handler can return one
// directly. The code name is left out when it is empty.
bson::D Server::Error(int code, std::string msg, std::string code_name) const {
  bson::D d{{"ok", 0.0}, {"errmsg", std::move(msg)}, {"code", code}};
  // Code names came with wire version 5.
  if (options_.wire_version >= 5 && !code_name.empty()) d.push_back({"codeName", std::move(code_name)});
  return d;
}

// close_after_ counts the operations still let through, and -1 means no fault is set. With 2, two
// calls pass while it falls to 0, the third returns false and resets it to -1, so one setting
// gives one false result.
bool Server::BeforeOperation() {
  // Only the test commands set faults: without them there is nothing to
  // look up, and every connection would otherwise meet on fault_mu_ for
  // every message.
  if (!options_.test_commands) return true;
  int64_t delay;
  {
    std::lock_guard lock(fault_mu_);
    if (close_after_ == 0) {
      close_after_ = -1;
      return false;
    }
    if (close_after_ > 0) --close_after_;
    delay = delay_ms_;
  }
  // The delay is copied out and slept after fault_mu_ is released, so one delayed connection does
  // not hold up the others at the lock.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return true;
}

// Brings document sequences into the form the handlers expect, then runs the command. The
// documents of an insert stay as views in the session, which spares copying them; other sequences
// are appended to cmd as arrays.
bson::D Server::RunCommand(Session& session, const std::string& db, bson::D& cmd,
                           const std::vector<Sequence>& sequences) {
  bool insert = !cmd.empty() && cmd.front().key == "insert";
  for (const auto& seq : sequences) {
    // A name already in cmd is refused, whether it came with the command's body or from an earlier
    // sequence that was appended below.
    if (bson::Lookup(cmd, seq.identifier)) {
      session.sequence_documents = nullptr;  // the message's views die with it
      session.sequence_owner.reset();
      return Error(40, "Duplicate field name in a document sequence: " + std::string(seq.identifier), "Location40");
    }
    if (insert && seq.identifier == "documents") {
      session.sequence_documents = seq.documents;
      // The owner travels with the views, so that the memory they point into can be kept alive by
      // whoever needs it longer.
      session.sequence_owner = seq.owner;
      continue;
    }
    bson::A docs;
    docs.reserve(seq.documents->size());
    // Each document is copied into a string of its own, so these arrays do not depend on the
    // message's buffer.
    for (auto d : *seq.documents) docs.emplace_back(bson::RawDoc{std::string(d)});
    cmd.push_back({std::string(seq.identifier), bson::Value(std::move(docs))});
  }
  bson::D reply = RunCommand(session, db, cmd);
  // Cleared after the handler as well, or the session's next command would find views of a message
  // that is gone.
  session.sequence_documents = nullptr;
  session.sequence_owner.reset();
  return reply;
}

bson::D Server::RunCommand(Session& session, const std::string& db, bson::D& cmd) {
  if (cmd.empty()) return Error(59, "no such cmd: ", "CommandNotFound");
  const std::string name = cmd.front().key;
  // Logging comes before the checks, so unknown and refused commands show up in the log too.
  LogCommand(db, cmd, &session, nullptr);
  const CommandInfo* info = nullptr;
  for (const auto& [n, i] : Commands()) {
    if (n == name) info = &i;
  }
  // A command that is too new for the configured wire version, or reserved for tests, is reported
  // just like one that does not exist.
  if (!info || info->min_wire > options_.wire_version || (info->test_only && !options_.test_commands)) {
    return Error(59, "no such cmd: " + name, "CommandNotFound");
  }
  if (!info->without_auth && !Authorized(session)) {
    // The message repeats the command without $db, since the database is already named in front of
    // it.
    bson::D shown;
    for (const auto& e : cmd) {
      if (e.key != "$db") shown.push_back(e);
    }
    return Error(13, "not authorized on " + db + " to execute command " + ShellText(shown), "Unauthorized");
  }
  // This comes after the authorization check, so a client that has not signed in gets error 13 and
  // not 10107.
  if (info->write && options_.not_master) return Error(10107, "not master", "NotMaster");
  if (options_.test_commands && !info->test_only) {
    // The namespace hooks are matched against: a getMore's is its cursor's.
    std::string ns = db;
    std::optional<int64_t> cursor;
    if (name == "getMore") {
      // The cursor id counts only as a 64-bit integer. If it has another type or names no known
      // cursor, the namespace is put together from the command's collection field instead.
      if (const bson::Value* id = Get(cmd, "getMore"); id && id->Is<int64_t>()) cursor = *id->Get<int64_t>();
      auto cns = cursor ? CursorNs(*cursor) : std::nullopt;
      ns = cns ? *cns : db + "." + GetString(cmd, "collection");
    } else if (const auto* s = cmd.front().value.Get<std::string>()) {
      // {find: "people"} on sample is matched as "sample.people", while {ping: 1} has no string
      // there and keeps the bare database name.
      ns = db + "." + *s;
    }
    if (auto err = Intercept(name, ns)) {
      // A cursor that fails is gone, as on a real server.
      if (cursor) KillCursors({*cursor});
      return Error(*err);
    }
  }
  // info->handler is a pointer to a member function, hence the call through this.
  return (this->*(info->handler))(session, db, cmd);
}

// Keeps a shortened copy of a command for getCommandLog; without test commands nothing is
// recorded. session is null for legacy queries, which pass a label in legacy instead.
void Server::LogCommand(const std::string& db, const bson::D& cmd, const Session* session, const char* legacy) {
  if (!options_.test_commands) return;
  bson::D entry{{"db", db}};
  bson::D logged;
  for (const auto& e : cmd) {
    if ((e.key == "documents" || e.key == "deletes") && e.value.Is<bson::A>()) {
      // Bulk arrays are logged as their length, so an insert of 1000 documents adds a number and
      // not the documents.
      logged.push_back({e.key, static_cast<int64_t>(e.value.Get<bson::A>()->size())});
    } else {
      logged.push_back(e);
    }
  }
  // Documents sent as a sequence are not in cmd, so their count is added here and the entry looks
  // like that of an insert with an array.
  if (session && session->sequence_documents) {
    logged.push_back({"documents", static_cast<int64_t>(session->sequence_documents->size())});
  }
  entry.push_back({"command", std::move(logged)});
  if (legacy) entry.push_back({"legacy", legacy});
  std::lock_guard lock(log_mu_);
  // At 100000 entries the log stops growing: the oldest are kept and new ones dropped. The entry
  // is built before the lock is taken, which keeps the locked part short.
  if (command_log_.size() < 100000) command_log_.push_back(std::move(entry));
}

// ---------------------------------------------------------------------------
// Writes

std::optional<CommandError> Server::CheckInsert(const std::string& db, const std::string& coll, std::string_view raw) {
  // These checks use nothing but the arguments, so they can run without mu_; Insert depends on
  // that for a sink server.
  if (!ValidRaw(raw)) return CommandError{2, "invalid BSON document", "BadValue"};
  if (coll.empty()) return CommandError{73, "Invalid namespace specified '" + db + ".'", "InvalidNamespace"};
  return std::nullopt;
}

// Stores one document, or creates an index when the target is system.indexes. The caller holds mu_
// unless options_.sink is set, in which case the document is checked and counted but not kept.
std::optional<CommandError> Server::InsertOne(const std::string& db, const std::string& coll, std::string_view raw,
                                              bool bypass) {
  if (auto err = CheckInsert(db, coll, raw)) return err;
  if (options_.sink) {
    // Relaxed order is enough, since the counter does not publish other data between threads.
    sunk_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (coll == "system.indexes") {
    // The legacy way of creating an index: insert its definition.
    auto spec = Decode(raw);
    if (!spec) return CommandError{2, spec.error(), "BadValue"};
    // The definition names its collection in full, as in "sample.people", and its database part
    // must be the one the insert was sent to.
    auto [idb, icoll] = SplitNs(GetString(*spec, "ns"));
    if (idb != db || icoll.empty()) return CommandError{2, "invalid index namespace", "BadValue"};
    return engine_.CreateIndex(db, icoll, std::move(*spec));
  }
  return engine_.Insert(db, coll, raw, bypass);
}

// Documents come either as views from a sequence or as an array in the command, and the views take
// precedence. Rejected documents are listed in writeErrors, while ok stays 1.0.
bson::D Server::Insert(Session& session, const std::string& db, bson::D& cmd) {
  std::string coll = GetString(cmd, "insert");
  bool ordered = GetBool(cmd, "ordered", true);
  bool bypass = GetBool(cmd, "bypassDocumentValidation", false);
  const std::vector<std::string_view>* views = session.sequence_documents;
  bson::Value* docs = bson::Lookup(cmd, "documents");
  if (!views && (!docs || !docs->Is<bson::A>())) {
    return Error(9, "insert command requires a documents array", "FailedToParse");
  }
  size_t count = views ? views->size() : docs->Get<bson::A>()->size();
  int64_t n = 0;
  bson::A errors;
  // index is the document's position in the request, so the client can tell which one failed even
  // after others were skipped.
  auto write_error = [&](size_t i, const CommandError& err) {
    bson::D we{{"index", static_cast<int32_t>(i)}, {"code", err.code}};
    if (options_.wire_version >= 5 && !err.code_name.empty()) we.push_back({"codeName", err.code_name});
    we.push_back({"errmsg", err.msg});
    errors.emplace_back(std::move(we));
  };
  // The excluded cases go one by one: a sink server stores nothing, an empty name must fail in
  // CheckInsert, and system.indexes needs InsertOne to build an index.
  if (views && !options_.sink && !coll.empty() && coll != "system.indexes") {
    // The common case, documents as a sequence into an ordinary collection:
    // the engine takes the batch whole. The documents are checked before
    // the lock is taken, so that other connections wait only for the
    // engine's own work.
    std::vector<uint8_t> well_formed(views->size());
    for (size_t i = 0; i < views->size(); ++i) well_formed[i] = ValidRaw((*views)[i]) ? 1 : 0;
    std::lock_guard lock(mu_);
    bool kept = false;
    // The engine reports rejected documents through write_error and returns the number inserted.
    // It receives the owner of the views' memory and answers through kept, which is passed on in
    // session.sequence_kept.
    n = engine_.InsertBatch(db, coll, *views, bypass, ordered, write_error, session.sequence_owner, &kept, well_formed);
    if (kept) session.sequence_kept = true;
  } else {
    // A --sink server keeps nothing: its connections check and count their
    // documents without waiting for each other.
    std::unique_lock lock(mu_, std::defer_lock);
    if (!options_.sink) lock.lock();
    // Declared outside the loop body's branches because raw may point into it until the document
    // has been inserted.
    std::string encoded;
    for (size_t i = 0; i < count; ++i) {
      std::string_view raw;
      if (views) {
        raw = (*views)[i];
      } else if (auto* r = (*docs->Get<bson::A>())[i].Get<bson::RawDoc>()) {
        raw = r->bytes;
      } else if (auto* d = (*docs->Get<bson::A>())[i].Get<bson::D>()) {
        encoded = Encode(*d);
        raw = encoded;
      } else {
        errors.emplace_back(
            bson::D{{"index", static_cast<int32_t>(i)}, {"code", 2}, {"errmsg", "document is not an object"}});
        // With three documents of which the second is bad, an ordered insert stops with n = 1,
        // while an unordered one goes on and reaches n = 2; both report index 1.
        if (ordered) break;
        continue;
      }
      // A sink server calls CheckInsert directly, because InsertOne would add to sunk_ as well and
      // the batch would be counted twice.
      auto err = options_.sink ? CheckInsert(db, coll, raw) : InsertOne(db, coll, raw, bypass);
      if (err) {
        write_error(i, *err);
        if (ordered) break;
        continue;
      }
      ++n;
    }
    // Counted once per batch, before the reply goes out.
    if (options_.sink) sunk_.fetch_add(n, std::memory_order_relaxed);
  }
  bson::D reply{{"n", static_cast<int32_t>(n)}};
  if (!errors.empty()) reply.push_back({"writeErrors", std::move(errors)});
  reply.push_back({"ok", 1.0});
  return reply;
}

bson::D Server::Delete(Session&, const std::string& db, bson::D& cmd) {
  std::string coll = GetString(cmd, "delete");
  const bson::Value* deletes = Get(cmd, "deletes");
  if (!deletes || !deletes->Is<bson::A>()) return Error(9, "delete command requires a deletes array", "FailedToParse");
  int64_t n = 0;
  bson::A errors;
  // One lock covers the whole list, so other connections do not see the collection between two of
  // its statements.
  std::lock_guard lock(mu_);
  const auto& list = *deletes->Get<bson::A>();
  for (size_t i = 0; i < list.size(); ++i) {
    bson::D d = ToD(list[i]);
    // A limit of 1 removes a single match; any other value, or none, removes the lot.
    auto r = engine_.Delete(db, coll, GetDoc(d, "q"), GetInt(d, "limit", 0) == 1);
    if (!r) {
      errors.emplace_back(
          bson::D{{"index", static_cast<int32_t>(i)}, {"code", r.error().code}, {"errmsg", r.error().msg}});
      // The first failing statement ends the loop. n still reports what the earlier ones removed,
      // and the reply carries ok 1.0 beside the error.
      break;
    }
    n += *r;
  }
  bson::D reply{{"n", static_cast<int32_t>(n)}};
  if (!errors.empty()) reply.push_back({"writeErrors", std::move(errors)});
  reply.push_back({"ok", 1.0});
  return reply;
}

bson::D Server::Create(Session&, const std::string& db, bson::D& cmd) {
  std::string coll = GetString(cmd, "create");
  if (coll.empty()) return Error(73, "Invalid namespace specified '" + db + ".'", "InvalidNamespace");
  bson::D options;
  // Element 0 is the command itself. Fields that IsGenericField recognises concern the request and
  // not the collection, so they must not be stored among its options.
  for (size_t i = 1; i < cmd.size(); ++i) {
    if (!IsGenericField(cmd[i].key)) options.push_back(cmd[i]);
  }
  std::lock_guard lock(mu_);
  if (auto err = engine_.Create(db, coll, std::move(options))) return Error(*err);
  return {{"ok", 1.0}};
}

bson::D Server::CreateIndexes(Session&, const std::string& db, bson::D& cmd) {
  std::string coll = GetString(cmd, "createIndexes");
  const bson::Value* indexes = Get(cmd, "indexes");
  if (!indexes || !indexes->Is<bson::A>() || indexes->Get<bson::A>()->empty()) {
    return Error(9, "Must specify at least one index to create", "FailedToParse");
  }
  std::lock_guard lock(mu_);
  Collection* c = engine_.Find(db, coll);
  // Whether the collection exists is noted before the loop, because the first CreateIndex may
  // create it.
  bool created = c == nullptr;
  size_t before = c ? c->indexes.size() : 0;
  for (const auto& v : *indexes->Get<bson::A>()) {
    bson::D spec = ToD(v);
    std::string name = GetString(spec, "name");
    // The index name counts towards the length: "sample.people.$name_1" takes 21 of the 127 bytes.
    // Indexes built earlier in the same list stay when a later one is refused.
    std::string index_ns = db + "." + coll + ".$" + name;
    if (index_ns.size() > 127) {
      return Error(67, "namespace name generated from index name \"" + index_ns + "\" is too long (127 byte max)",
                   "CannotCreateIndex");
    }
    if (auto err = engine_.CreateIndex(db, coll, std::move(spec))) return Error(*err);
  }
  // A collection made by this command is reported as having had one index beforehand instead of
  // none.
  if (created) before = 1;
  // The collection is looked up again, since c was null if this command has just created it.
  c = engine_.Find(db, coll);
  return {{"createdCollectionAutomatically", created},
          {"numIndexesBefore", static_cast<int32_t>(before)},
          {"numIndexesAfter", static_cast<int32_t>(c ? c->indexes.size() : 0)},
          {"ok", 1.0}};
}

bson::D Server::Drop(Session&, const std::string& db, bson::D& cmd) {
  std::string coll = GetString(cmd, "drop");
  std::lock_guard lock(mu_);
  Collection* c = engine_.Find(db, coll);
  // The count has to be read before the drop, after which c must not be used.
  int32_t indexes = c ? static_cast<int32_t>(c->indexes.size()) : 0;
  if (auto err = engine_.Drop(db, coll)) return Error(*err);
  return {{"ns", db + "." + coll}, {"nIndexesWas", indexes}, {"ok", 1.0}};
}

bson::D Server::DropDatabase(Session&, const std::string& db, bson::D&) {
  std::lock_guard lock(mu_);
  engine_.DropDatabase(db);
  return {{"dropped", db}, {"ok", 1.0}};
}

// ---------------------------------------------------------------------------
// applyOps

bson::D Server::ApplyOps(Session&, const std::string&, bson::D& cmd) {
  const bson::Value* ops = Get(cmd, "applyOps");
  if (!ops || !ops->Is<bson::A>()) return Error(14, "ops has to be an array", "TypeMismatch");
  // ApplyEntry takes no lock of its own, so the whole list runs under this one and other
  // connections do not see it half applied.
  std::lock_guard lock(mu_);
  bson::A results;
  int32_t applied = 0;
  for (const auto& v : *ops->Get<bson::A>()) {
    if (auto err = ApplyEntry(ToD(v))) {
      results.emplace_back(false);
      // Entries applied so far are not undone, and applied includes the failing one: if the third
      // entry fails the reply has applied 3 and results true, true, false. The two front
      // insertions run in reverse, which leaves applied first and results second.
      bson::D d = Error(*err);
      d.insert(d.begin(), bson::Elem{"results", results});
      d.insert(d.begin(), bson::Elem{"applied", applied + 1});
      return d;
    }
    results.emplace_back(true);
    ++applied;
  }
  return {{"applied", applied}, {"results", std::move(results)}, {"ok", 1.0}};
}

// Carries out one oplog entry, with mu_ held by the caller. For i, u and d the collection comes
// from ns; for c only the database does, and the collection is named inside o.
std::optional<CommandError> Server::ApplyEntry(const bson::D& entry) {
  std::string op = GetString(entry, "op");
  std::string ns = GetString(entry, "ns");
  auto [db, coll] = SplitNs(ns);
  bson::D o = GetDoc(entry, "o");
  if (op == "n") {
    // a no-op changes nothing
  } else if (op == "i" || op == "u" || op == "d") {
    if (db.empty() || coll.empty()) return CommandError{2, "invalid ns: " + ns, "InvalidNamespace"};
    if (op == "i") {
      // Inserts of documents that are already there replace them, so
      // applying an entry twice gives the same result.
      const bson::Value* id = Get(o, "_id");
      if (coll == "system.indexes") {
        // Older servers logged index builds as inserts of the definition.
        if (auto err = InsertOne(db, coll, Encode(o), true)) return *err;
      } else if (id) {
        // The document is written by _id, with true as the last argument so that a missing one is
        // inserted.
        auto r = engine_.Update(db, coll, bson::D{{"_id", *id}}, o, true);
        if (!r) return r.error();
      } else if (auto err = engine_.Insert(db, coll, Encode(o), true)) {
        return *err;
      }
    } else if (op == "u") {
      auto r = engine_.Update(db, coll, GetDoc(entry, "o2"), o, GetBool(entry, "b", false));
      if (!r) return r.error();
      // An update that matches nothing fails unless the entry's b field let it insert. A delete
      // below is different: finding nothing counts as success, so it can be repeated.
      if (r->n == 0) return CommandError{2, "failed to apply update: " + ShellText(entry), "UpdateOperationFailed"};
    } else {
      auto r = engine_.Delete(db, coll, o, true);
      if (!r) return r.error();
    }
  } else if (op == "c") {
    if (o.empty()) return CommandError{2, "invalid command entry", "BadValue"};
    const std::string& cname = o.front().key;
    if (cname == "create") {
      // The first element names the collection and the rest are its options; o was found not to be
      // empty, so begin() + 1 is valid.
      bson::D options(o.begin() + 1, o.end());
      if (auto err = engine_.Create(db, GetString(o, "create"), std::move(options))) return *err;
    } else if (cname == "drop") {
      if (auto err = engine_.Drop(db, GetString(o, "drop"))) return *err;
    } else if (cname == "dropDatabase") {
      engine_.DropDatabase(db);
    } else if (cname == "createIndexes") {
      // A logged index build carries a single definition flat beside the command name, unlike the
      // createIndexes command with its indexes array.
      bson::D spec;
      for (size_t i = 1; i < o.size(); ++i) spec.push_back(o[i]);
      if (auto err = engine_.CreateIndex(db, GetString(o, "createIndexes"), std::move(spec))) return *err;
    } else {
      return CommandError{2, "Invalid command entry: " + cname, "BadValue"};
    }
  } else {
    return CommandError{14, "bad op type: " + op, "TypeMismatch"};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Users and roles

void Server::CreateUser(const User& u) {
  // The keys are derived before mu_ is taken, because 15000 iterations are slow and would hold up
  // other connections. A given salt makes the result repeatable; without one it is random.
  ScramCredentials c =
      u.salt.empty() ? MakeScramCredentials(u.password) : DeriveScramCredentials(u.password, u.salt, 15000);
  bson::D doc{{"_id", u.db + "." + u.name},
              {"user", u.name},
              {"db", u.db},
              {"credentials", bson::D{{"SCRAM-SHA-256", bson::D{{"iterationCount", c.iterations},
                                                                {"salt", Base64Encode(c.salt)},
                                                                {"storedKey", Base64Encode(c.stored_key)},
                                                                {"serverKey", Base64Encode(c.server_key)}}}}},
              {"roles", bson::A{bson::D{{"role", "root"}, {"db", "admin"}}}}};
  // Fixed documents under fixed keys: a failure is a fault of the engine.
  // Stop loudly rather than serve without the user and fail later as a
  // puzzling authentication error.
  auto fail = [&](const CommandError& err) {
    std::fprintf(stderr, "testserver: creating user %s.%s: %s\n", u.db.c_str(), u.name.c_str(), err.msg.c_str());
    std::abort();
  };
  std::lock_guard lock(mu_);
  // Deleting first turns the insert into a replacement, so creating the same user again takes the
  // new password instead of meeting a duplicate _id.
  if (auto r = engine_.Delete("admin", "system.users", bson::D{{"_id", u.db + "." + u.name}}, true); !r)
    fail(r.error());
  if (auto err = engine_.Insert("admin", "system.users", Encode(doc), true)) fail(*err);
  // The schema document is shared by the users and written once. A count that fails is treated as
  // 0 and leads to the insert.
  if (!engine_.Find("admin", "system.version") ||
      engine_.Count("admin", "system.version", bson::D{{"_id", "authSchema"}}).value_or(0) == 0) {
    if (auto err = engine_.Insert("admin", "system.version",
                                  Encode(bson::D{{"_id", "authSchema"}, {"currentVersion", 5}}), true)) {
      fail(*err);
    }
  }
}

// Caller holds mu_.
const bson::D* Server::FindUser(const std::string& db, const std::string& name, bson::D& scratch) {
  // The _id joins database and name, as CreateUser stores it, so one lookup finds the user. The
  // pointer returned is to scratch and is valid only as long as the caller keeps that.
  auto r = engine_.Query("admin", "system.users", bson::D{{"_id", db + "." + name}}, {}, 0, 1);
  if (!r || r->empty()) return nullptr;
  auto d = Decode(*r->front());
  if (!d) return nullptr;
  scratch = std::move(*d);
  return &scratch;
}

bson::D Server::MergeAuthz(Session&, const std::string&, bson::D& cmd) {
  std::string users = GetString(cmd, "tempUsersCollection");
  std::string roles = GetString(cmd, "tempRolesCollection");
  if (users.empty() && roles.empty()) {
    return Error(9, "Must provide at least one of \"tempUsersCollection\" and \"tempRolescollection\"",
                 "FailedToParse");
  }
  const bson::Value* dbv = Get(cmd, "db");
  // db must be present but may be empty, which lifts the restriction to one database for both the
  // deletion and the merge.
  if (!dbv || !dbv->Is<std::string>()) return Error(9, "Missing string field \"db\"", "FailedToParse");
  std::string db = *dbv->Get<std::string>();
  bool drop = GetBool(cmd, "drop", false);
  std::lock_guard lock(mu_);
  // Copies one temporary collection into its target under admin; an empty name means there is
  // nothing to merge. Users are done before roles, and a failure in the roles leaves the merged
  // users in place.
  auto merge = [&](const std::string& temp, const std::string& target) -> std::optional<CommandError> {
    if (temp.empty()) return std::nullopt;
    auto [tdb, tcoll] = SplitNs(temp);
    // The temporary documents are read before the deletion, so a temporary collection that cannot
    // be read leaves the target untouched.
    auto docs = engine_.Query(tdb, tcoll, {}, {}, 0, 0);
    if (!docs) return docs.error();
    bson::D scope = db.empty() ? bson::D{} : bson::D{{"db", db}};
    if (drop) {
      // With drop set, the target loses its documents in scope first, so those missing from the
      // temporary collection do not survive the merge.
      auto r = engine_.Delete("admin", target, scope, false);
      if (!r) return r.error();
    }
    for (const auto& raw : *docs) {
      auto doc = Decode(*raw);
      if (!doc) continue;
      if (!db.empty() && GetString(*doc, "db") != db) continue;
      const bson::Value* id = Get(*doc, "_id");
      if (!id) continue;
      // Documents are matched by _id, so an existing user or role is replaced and a new one added.
      auto r = engine_.Update("admin", target, bson::D{{"_id", *id}}, *doc, true);
      if (!r) return r.error();
    }
    return std::nullopt;
  };
  if (auto err = merge(users, "system.users")) return Error(*err);
  if (auto err = merge(roles, "system.roles")) return Error(*err);
  return {{"ok", 1.0}};
}

// PLAIN is settled in this one call, while SCRAM only begins here and is finished by SaslContinue
// through s.scram.
bson::D Server::SaslStart(Session& s, const std::string& db, bson::D& cmd) {
  std::string mechanism = GetString(cmd, "mechanism");
  const bson::Value* pv = Get(cmd, "payload");
  std::string payload;
  if (pv && pv->Is<bson::Binary>()) payload = pv->Get<bson::Binary>()->data;
  else if (pv && pv->Is<std::string>()) payload = *pv->Get<std::string>();
  // An unknown user and a wrong password get the same reply, so the message does not tell which it
  // was.
  auto failed = [&] { return Error(18, "Authentication failed.", "AuthenticationFailed"); };
  if (mechanism == "PLAIN") {
    // "\0user\0password", optionally with an authorization identity first.
    size_t a = payload.find('\0');
    // A missing first separator carries npos over, so one test covers both. For "\0user\0password"
    // a is 0 and b is 5, which gives four characters of user name and the rest as password.
    size_t b = a == std::string::npos ? a : payload.find('\0', a + 1);
    if (b == std::string::npos) return failed();
    std::string user = payload.substr(a + 1, b - a - 1);
    std::string password = payload.substr(b + 1);
    std::lock_guard lock(mu_);
    bson::D scratch;
    const bson::D* u = FindUser(db, user, scratch);
    if (!u) return failed();
    bson::D cred = GetDoc(GetDoc(*u, "credentials"), "SCRAM-SHA-256");
    auto salt = Base64Decode(GetString(cred, "salt"));
    auto stored = Base64Decode(GetString(cred, "storedKey"));
    if (!salt || !stored) return failed();
    // The password itself is not stored. Its keys are derived again with the stored salt and
    // iteration count, and an equal stored_key proves it right.
    ScramCredentials c = DeriveScramCredentials(password, *salt, static_cast<int>(GetInt(cred, "iterationCount", 0)));
    if (c.stored_key != *stored) return failed();
    s.users.insert(db + "." + user);
    return {{"conversationId", 1}, {"done", true}, {"payload", Payload("")}, {"ok", 1.0}};
  }
  if (mechanism != "SCRAM-SHA-256") {
    return Error(2, "Received authentication for mechanism " + mechanism + " which is not enabled",
                 "MechanismUnavailable");
  }
  std::string bare, nonce;
  auto user = ScramConversation::ParseClientFirst(payload, bare, nonce);
  if (!user) return Error(17, user.error(), "ProtocolError");
  auto conv = std::make_unique<ScramConversation>();
  {
    std::lock_guard lock(mu_);
    bson::D scratch;
    const bson::D* u = FindUser(db, *user, scratch);
    if (!u) return failed();
    bson::D cred = GetDoc(GetDoc(*u, "credentials"), "SCRAM-SHA-256");
    auto salt = Base64Decode(GetString(cred, "salt"));
    auto stored = Base64Decode(GetString(cred, "storedKey"));
    auto server = Base64Decode(GetString(cred, "serverKey"));
    if (!salt || !stored || !server) return failed();
    // The keys are copied into the conversation while the lock is held, so later steps do not read
    // the engine again. A user changed in the meantime is still checked against these.
    conv->creds = ScramCredentials{*salt, static_cast<int>(GetInt(cred, "iterationCount", 15000)), *stored, *server};
  }
  conv->user_db = db;
  conv->user = *user;
  // This must be kept exactly as received, because ClientFinal rebuilds the signed text from it.
  conv->client_first_bare = bare;
  std::string first = conv->ServerFirst(nonce);
  // A new start replaces a conversation left unfinished; a start that failed earlier in this
  // method does not touch it.
  s.scram = std::move(conv);
  return {{"conversationId", 1}, {"done", false}, {"payload", Payload(first)}, {"ok", 1.0}};
}

// Handles up to two calls per conversation: the first checks the proof, and the second, if the
// client makes it, closes the exchange. The user counts as signed in only when the exchange is
// done.
bson::D Server::SaslContinue(Session& s, const std::string& db, bson::D& cmd) {
  auto failed = [&] {
    // A wrong proof ends the conversation, so another try needs a new saslStart with a fresh
    // nonce.
    s.scram.reset();
    return Error(18, "Authentication failed.", "AuthenticationFailed");
  };
  // The conversation belongs to the database it was started on; a mismatch is an error but leaves
  // it open.
  if (!s.scram || GetInt(cmd, "conversationId", 0) != s.scram->id || s.scram->user_db != db) {
    return Error(17, "No SASL session state found", "ProtocolError");
  }
  const bson::Value* pv = Get(cmd, "payload");
  std::string payload;
  if (pv && pv->Is<bson::Binary>()) payload = pv->Get<bson::Binary>()->data;
  if (s.scram->proof_checked) {
    // The client's empty closing step after it checked our signature.
    s.users.insert(s.scram->user_db + "." + s.scram->user);
    s.scram.reset();
    return {{"conversationId", 1}, {"done", true}, {"payload", Payload("")}, {"ok", 1.0}};
  }
  auto final = s.scram->ClientFinal(payload);
  if (!final) return failed();
  // With skipEmptyExchange the client gives up the closing step, so the user is entered at once
  // and done is true. Without it done is false, and the next call takes the proof_checked branch.
  bool skip_empty = GetBool(GetDoc(cmd, "options"), "skipEmptyExchange", false);
  if (skip_empty) {
    s.users.insert(s.scram->user_db + "." + s.scram->user);
    s.scram.reset();
  }
  // final holds its own string, so it is still valid after the conversation has been reset.
  return {{"conversationId", 1}, {"done", skip_empty}, {"payload", Payload(*final)}, {"ok", 1.0}};
}

// ---------------------------------------------------------------------------
// Legacy message kinds

bson::D Server::GetLastError(Session& s, const std::string&, bson::D&) {
  // Reports the result that the last legacy write left in the session. After a legacy insert n is
  // 0, because LegacyInsert counts nothing.
  bson::D d{{"connectionId", static_cast<int32_t>(s.id)}, {"n", static_cast<int32_t>(s.last_n)}, {"syncMillis", 0}};
  if (s.last_error) {
    d.push_back({"err", s.last_error->msg});
    d.push_back({"code", s.last_error->code});
  } else {
    d.push_back({"err", bson::Null{}});
  }
  d.push_back({"ok", 1.0});
  return d;
}

void Server::LegacyInsert(Session& s, std::string_view ns, bool continue_on_error,
                          std::span<const std::string_view> documents) {
  auto [db, coll] = SplitNs(ns);
  // The old result is cleared before the checks, so getLastError cannot report a failure from an
  // earlier insert.
  s.last_error.reset();
  s.last_n = 0;
  if (!Authorized(s)) {
    s.last_error = CommandError{13, "not authorized for insert on " + std::string(ns), "Unauthorized"};
    return;
  }
  if (options_.not_master) {
    s.last_error = CommandError{10107, "not master", "NotMaster"};
    return;
  }
  // As for the insert command: a --sink server takes no lock.
  std::unique_lock lock(mu_, std::defer_lock);
  if (!options_.sink) lock.lock();
  for (auto raw : documents) {
    if (auto err = InsertOne(db, coll, raw, false)) {
      // With continue_on_error set, a later failure overwrites an earlier one, so the last is what
      // getLastError shows.
      s.last_error = *err;
      if (!continue_on_error) return;
    }
  }
}

}  // namespace testserver
