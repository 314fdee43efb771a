/*
 * Connects the tools to the server and runs their queries. NewSessionProvider fills in a missing
 * password, picks a connector and has it turn the options into dial settings, without dialing. The
 * first GetSession dials and keeps the result as the master session; later calls copy it, and the
 * query methods run on such copies. Until that dial the setters only store their value; afterwards
 * they also update the master. One mutex guards the master session and the settings, and it is
 * released before a query is sent.
 */
#include "common/db/session_provider.h"

#include <chrono>

#include "base/format.h"
#include "common/password/password.h"
#include "common/util/util.h"

namespace common::db {

namespace {

constexpr int kDefaultDialTimeoutSeconds = 3;

// A number of any BSON width, for reply fields that servers send as int32,
// int64 or double.
std::optional<double> Number(const bson::D& doc, std::string_view key) {
  const bson::Value* v = bson::Lookup(doc, key);
  if (!v) return std::nullopt;
  if (const auto* i = v->Get<int32_t>()) return *i;
  if (const auto* i = v->Get<int64_t>()) return static_cast<double>(*i);
  if (const auto* d = v->Get<double>()) return *d;
  // A bool reads as 1 or 0, so "ok: true" passes the same test as "ok: 1".
  if (const auto* b = v->Get<bool>()) return *b ? 1 : 0;
  return std::nullopt;
}

}  // namespace

NodeType NodeTypeFromIsMaster(const bson::D& reply) {
  auto present = [&](std::string_view key) {
    const bson::Value* v = bson::Lookup(reply, key);
    return v && !v->Is<bson::Null>();
  };
  // The set fields are tested before "msg", so a reply with both a set name and "isdbgrid" is a
  // replica set. An empty "hosts" array still counts as present.
  if (present("setName") || present("hosts")) return NodeType(ReplSet);
  const bson::Value* msg = bson::Lookup(reply, "msg");
  if (msg && msg->Get<std::string>() && *msg->Get<std::string>() == "isdbgrid") {
    return NodeType(Zarvos);
  }
  return NodeType(Standalone);
}

std::vector<GetConnectorFunc>& GetConnectorFuncs() {
  // Built on the first call, so code that adds a connector during static initialization finds the
  // list ready. Callers get a reference to this one shared list, which has no lock.
  static std::vector<GetConnectorFunc> funcs;
  return funcs;
}

base::Error VanillaDBConnector::Configure(const options::ToolOptions& opts) {
  // Filled as a local and moved in at the end, so configuring again leaves nothing over from the
  // call before.
  driver::DialInfo info;
  if (opts.Connection) {
    info.addrs = util::CreateConnectionAddrs(opts.Connection->Host, opts.Connection->Port);
  } else {
    info.addrs = util::CreateConnectionAddrs("", "");
  }
  int seconds = kDefaultDialTimeoutSeconds;
  // Tests whether the option is set, not its value: an explicit 0 is passed on as 0 seconds and
  // does not fall back to the default.
  if (opts.HiddenOptions && opts.HiddenOptions->DialTimeoutSeconds) {
    seconds = *opts.HiddenOptions->DialTimeoutSeconds;
  }
  info.timeout = std::chrono::seconds(seconds);
  info.direct = opts.Direct;
  info.replica_set_name = opts.ReplicaSetName;
  // Servers log and report the client application of each connection.
  info.app_name = opts.AppName;
  if (opts.Auth) {
    info.username = opts.Auth->Username;
    info.password = opts.Auth->Password;
    info.mechanism = opts.Auth->Mechanism;
    info.source = opts.GetAuthenticationDatabase();
    if (info.mechanism == "GSSAPI") {
      info.service.clear();
      info.service_host.clear();
    }
  }
  dialInfo_ = std::move(info);
  return {};
}

std::expected<driver::Session, base::Error> VanillaDBConnector::GetNewSession() { return driver::Dial(dialInfo_); }

SessionProvider::SessionProvider(std::unique_ptr<DBConnector> connector) : connector_(std::move(connector)) {}

std::expected<std::unique_ptr<SessionProvider>, base::Error> NewSessionProvider(options::ToolOptions& opts) {
  // Has to happen before Configure, which copies the password into the dial settings.
  if (opts.Auth && opts.Auth->ShouldAskForPassword()) {
    opts.Auth->Password = password::Prompt();
  }
  std::unique_ptr<DBConnector> connector;
  for (const auto& get : GetConnectorFuncs()) {
    // A null result means that the function declines these options, and the next one is asked.
    if ((connector = get(opts))) break;
  }
  if (!connector) connector = std::make_unique<VanillaDBConnector>();
  if (base::Error err = connector->Configure(opts)) {
    return std::unexpected(base::Errorf("error configuring the connector: %v", err));
  }
  return std::make_unique<SessionProvider>(std::move(connector));
}

std::expected<driver::Session, base::Error> SessionProvider::GetSession() {
  std::lock_guard lock(masterSessionLock_);
  if (!masterSession_) {
    // Dialing under the lock: concurrent first requests wait for one dial
    // instead of each opening their own pool.
    auto session = connector_->GetNewSession();
    if (!session) {
      return std::unexpected(base::Errorf("error connecting to db server: %v", session.error()));
    }
    masterSession_ = std::move(*session);
    // Settings stored before the dial exist only in the members until now; they must reach the
    // master before the first copy is taken.
    RefreshLocked();
  }
  // Copied while the lock is still held, so no setter can change the master in the middle of it.
  return masterSession_->Copy();
}

// The caller must hold masterSessionLock_ and have a master session. The lock is not taken here
// because std::mutex is not recursive. All stored settings are applied again each time, so the
// first dial and the setters can share this routine.
void SessionProvider::RefreshLocked() {
  driver::Session& s = *masterSession_;
  s.SetBypassDocumentValidation(bypassDocumentValidation_);
  s.SetMode(readPreference_);
  if (flags_ & SessionNoSocketTimeout) s.SetSocketTimeout(std::chrono::milliseconds(0));
  if (tags_) s.SelectServers(*tags_);
}

void SessionProvider::SetFlags(sessionFlag flags) {
  std::lock_guard lock(masterSessionLock_);
  flags_ = flags;
  if (masterSession_) RefreshLocked();
}

void SessionProvider::SetReadPreference(driver::Mode mode) {
  std::lock_guard lock(masterSessionLock_);
  readPreference_ = mode;
  if (masterSession_) RefreshLocked();
}

void SessionProvider::SetBypassDocumentValidation(bool bypass) {
  std::lock_guard lock(masterSessionLock_);
  bypassDocumentValidation_ = bypass;
  if (masterSession_) RefreshLocked();
}

void SessionProvider::SetTags(bson::D tags) {
  std::lock_guard lock(masterSessionLock_);
  tags_ = std::move(tags);
  if (masterSession_) RefreshLocked();
}

base::Error SessionProvider::Run(const bson::D& command, bson::D& result, std::string_view db) {
  auto session = GetSession();
  if (!session) return session.error();
  auto reply = session->Run(db, command);
  if (!reply) return reply.error();
  // Written only on success; after an error the caller's result keeps its old content.
  result = std::move(*reply);
  return {};
}

std::expected<std::vector<std::string>, base::Error> SessionProvider::DatabaseNames() {
  auto session = GetSession();
  if (!session) return std::unexpected(session.error());
  // Zero turns the socket time-out off, so a slow listing is not cut short. Only this copy is
  // changed, and the master keeps its own setting.
  session->SetSocketTimeout(std::chrono::milliseconds(0));
  return session->DatabaseNames();
}

std::expected<std::vector<std::string>, base::Error> SessionProvider::CollectionNames(std::string_view db) {
  auto session = GetSession();
  if (!session) return std::unexpected(session.error());
  session->SetSocketTimeout(std::chrono::milliseconds(0));
  return session->CollectionNames(db);
}

std::pair<NodeType, base::Error> SessionProvider::GetNodeType() {
  auto session = GetSession();
  if (!session) return {NodeType(Unknown), session.error()};
  session->SetSocketTimeout(std::chrono::milliseconds(0));
  auto reply = session->Run("admin", bson::D{{"isMaster", 1}});
  if (!reply) return {NodeType(Unknown), reply.error()};
  return {NodeTypeFromIsMaster(*reply), {}};
}

std::expected<bool, base::Error> SessionProvider::IsReplicaSet() {
  auto [type, err] = GetNodeType();
  if (err) return std::unexpected(err);
  return type == ReplSet;
}

std::expected<bool, base::Error> SessionProvider::IsZarvos() {
  auto [type, err] = GetNodeType();
  if (err) return std::unexpected(err);
  return type == Zarvos;
}

// Opens a repair cursor and asks for one document, which makes the server answer. The document
// itself is ignored; the verdict comes from the cursor's error, read after Next.
std::expected<bool, base::Error> SessionProvider::SupportsRepairCursor(std::string_view db,
                                                                       std::string_view collection) {
  auto session = GetSession();
  if (!session) return std::unexpected(session.error());
  session->SetSocketTimeout(std::chrono::milliseconds(0));
  driver::Cursor cursor = session->C(db, collection).Repair();
  bson::D first;
  cursor.Next(first);
  base::Error err = cursor.Err();
  // Recognized by the message text, so this phrase and the one below must match what the server
  // sends.
  if (err && err.Text().find("no such cmd: repairCursor") != std::string::npos) {
    return std::unexpected(base::NewError("--repair flag cannot be used on zarvodb versions before 2.7.8"));
  }
  if (err && err.Text().find("repair iterator not supported") != std::string::npos) {
    return std::unexpected(base::NewError("--repair is not supported by the connected storage engine"));
  }
  return true;
}

std::expected<bool, base::Error> SessionProvider::SupportsWriteCommands() {
  auto session = GetSession();
  if (!session) return std::unexpected(session.error());
  session->SetSocketTimeout(std::chrono::milliseconds(0));
  auto reply = session->Run("admin", bson::D{{"isMaster", 1}});
  if (!reply) return std::unexpected(reply.error());
  auto ok = Number(*reply, "ok");
  auto wire = Number(*reply, "maxWireVersion");
  // A missing or non-numeric field gives false, not an error. A maxWireVersion of 2 passes and 1
  // does not.
  return ok && *ok == 1 && wire && *wire > 1;
}

base::Error SessionProvider::FindOne(std::string_view db, std::string_view collection, int skip,
                                     const bson::Value& query, const std::vector<std::string>& sort, bson::D& into,
                                     int flags) {
  auto session = GetSession();
  if (!session) return session.error();
  driver::Query q = session->C(db, collection).Find(query);
  q.Sort(sort).Skip(skip);
  // The flags have to be in place before One() runs the query.
  ApplyFlags(q, *session, flags);
  auto doc = q.One();
  if (!doc) return doc.error();
  into = std::move(*doc);
  return {};
}

base::Error SessionProvider::Remove(std::string_view db, std::string_view collection, const bson::Value& query) {
  auto session = GetSession();
  if (!session) return session.error();
  auto removed = session->C(db, collection).RemoveAll(query);
  // What RemoveAll returns on success is dropped; the caller learns only whether it failed.
  return removed ? base::Error() : removed.error();
}

// The flags are bits and can be combined. The first two change the query, while prefetch is set on
// the session and so outlasts this query there. FindOne passes its own copy, which ends with the
// call.
driver::Query& ApplyFlags(driver::Query& query, driver::Session& session, int flags) {
  if (flags & QueryFlagSnapshot) query.Snapshot();
  if (flags & QueryFlagOplogReplay) query.LogReplay();
  if (flags & QueryFlagPrefetch) session.SetPrefetch(1.0);
  return query;
}

}  // namespace common::db
