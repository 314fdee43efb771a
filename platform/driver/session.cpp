// Sessions, collections, queries and bulk inserts.
#include <algorithm>
#include <utility>

#include "base/abort.h"
#include "base/format.h"
#include "platform/bson/codec.h"
#include "platform/driver/internal.h"
#include "platform/driver/saslprep.h"

namespace driver {
namespace {

constexpr std::string_view kDefaultDatabase = "test";
// Room for the command's own fields around a batch of documents.
constexpr size_t kBatchOverhead = 16 * 1024;

std::string DbOrDefault(std::string_view db) { return std::string(db.empty() ? kDefaultDatabase : db); }

base::Error ErrClosed() {
  static const base::Error e = base::NewError("session already closed");
  return e;
}

// The write concern document for the session's safety, or none when the
// server's default applies.
std::optional<bson::D> WriteConcern(const std::optional<Safe>& safe) {
  if (!safe) return bson::D{{"w", 0}};
  bson::D wc;
  if (!safe->wmode.empty()) wc.push_back({"w", safe->wmode});
  else if (safe->w > 0) wc.push_back({"w", safe->w});
  if (safe->j) wc.push_back({"j", true});
  if (safe->fsync) wc.push_back({"fsync", true});
  if (safe->wtimeout > 0) wc.push_back({"wtimeout", safe->wtimeout});
  if (wc.empty()) return std::nullopt;
  return wc;
}

bool Acknowledged(const std::optional<Safe>& safe) { return safe.has_value(); }

bson::D SortDoc(const std::vector<std::string>& fields) {
  bson::D sort;
  for (const auto& f : fields) {
    if (f.empty()) continue;
    if (f[0] == '-') sort.push_back({f.substr(1), -1});
    else if (f[0] == '+') sort.push_back({f.substr(1), 1});
    else sort.push_back({f, 1});
  }
  return sort;
}

// An integer field of a reply; nothing when it is absent or not a number. A
// number that is no 64-bit integer (NaN, an infinity, a fraction, beyond 64
// bits) makes the reply malformed: no count or index may be made up from it.
std::expected<std::optional<int64_t>, base::Error> IntegerField(const bson::RawView& doc, std::string_view key) {
  auto e = doc.Lookup(key);
  if (!e) return std::nullopt;
  if (auto i = e->AsInteger()) return i;
  if (auto n = e->AsNumber()) {
    return std::unexpected(base::Errorf("malformed server reply: field %q is not an integer: %v", key, *n));
  }
  return std::nullopt;
}

// A field that holds a count or a code.
std::expected<int64_t, base::Error> IntegerOr(const bson::RawView& doc, std::string_view key, int64_t absent) {
  auto v = IntegerField(doc, key);
  if (!v) return std::unexpected(v.error());
  return v->value_or(absent);
}

std::string StringOf(const bson::RawView& doc, std::string_view key) {
  auto e = doc.Lookup(key);
  if (!e) return {};
  auto s = e->AsString();
  return s ? std::string(*s) : std::string();
}

// The text of a write error or write concern error: its message, or, when the
// reply gives none (no text, or an empty one), what it does carry, so that no
// error is reported as an empty text.
std::string WriteErrorText(std::string message, std::string_view unknown, std::optional<int64_t> code) {
  if (!message.empty()) return message;
  std::string text(unknown);
  if (code) text += " (code " + std::to_string(*code) + ")";
  return text;
}

// Collects write errors and the write concern error of insert/delete replies.
struct WriteErrors {
  std::vector<BulkErrorCase> cases;
  base::Error concern;

  // The errors of the reply to a batch of `count` documents, the first of
  // which is the bulk's document `offset`. A malformed reply gives its error
  // and adds nothing.
  base::Error Take(const bson::RawView& reply, int64_t offset, int64_t count) {
    std::vector<BulkErrorCase> found;
    if (auto we = reply.Lookup("writeErrors")) {
      if (auto arr = we->AsArray()) {
        for (const auto& e : *arr) {
          auto d = e.AsDocument();
          if (!d) continue;
          BulkErrorCase c;
          auto index = IntegerOr(*d, "index", -1);
          if (!index) return index.error();
          // An index outside the batch names no document of the bulk.
          if (*index >= count || *index < -1) {
            return base::Errorf("malformed server reply: write error index %d outside a batch of %d documents", *index,
                                count);
          }
          c.index = *index >= 0 ? *index + offset : -1;
          auto code = IntegerField(*d, "code");
          if (!code) return code.error();
          c.code = static_cast<int32_t>(code->value_or(0));
          c.errmsg = WriteErrorText(StringOf(*d, "errmsg"), "unknown write error", *code);
          found.push_back(std::move(c));
        }
      }
    }
    if (auto wce = reply.Lookup("writeConcernError")) {
      if (auto d = wce->AsDocument(); d && !concern) {
        auto code = IntegerField(*d, "code");
        if (!code) return code.error();
        auto detail = std::make_shared<WriteConcernError>();
        detail->code = static_cast<int32_t>(code->value_or(0));
        detail->message = WriteErrorText(StringOf(*d, "errmsg"), "unknown write concern error", *code);
        concern = base::Error::New(detail->message, {}, detail);
      }
    }
    cases.insert(cases.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return {};
  }

  base::Error Result() const {
    if (cases.empty()) return concern;
    std::string text;
    if (cases.size() == 1) {
      text = cases[0].errmsg;
    } else {
      std::vector<std::string> seen;
      text = "multiple errors in bulk operation:\n";
      for (const auto& c : cases) {
        if (std::find(seen.begin(), seen.end(), c.errmsg) != seen.end()) continue;
        seen.push_back(c.errmsg);
        text += "  - " + c.errmsg + "\n";
      }
    }
    auto detail = std::make_shared<BulkError>();
    detail->cases = cases;
    return base::Error::New(std::move(text), {}, std::move(detail));
  }
};

std::unique_ptr<CursorState> NewCursorState(const std::shared_ptr<SessionState>& session, std::string db,
                                            std::string coll) {
  auto s = std::make_unique<CursorState>();
  s->session = session;
  s->db = std::move(db);
  s->coll = std::move(coll);
  return s;
}

// A cursor from a command that answers with a cursor document.
Cursor CommandCursor(const std::shared_ptr<SessionState>& session, std::string db, std::string coll,
                     const bson::D& cmd);

}  // namespace

// ---- Session ----

Session::~Session() = default;

Session Session::Copy() const {
  if (!s_) return Session();
  auto s = std::make_shared<SessionState>(*s_);
  s->closed = false;
  s->stop = std::make_shared<SessionStop>();
  return Session(std::move(s));
}

void Session::Close() {
  if (s_) s_->closed = true;
}

SessionState& Session::state() const {
  // A session that never came from Dial or Copy has no state: using it is a
  // programming error.
  if (!s_) base::Abort("driver: use of a session that was never dialed");
  return *s_;
}

void Session::SetMode(Mode mode) { state().mode = mode; }
Mode Session::GetMode() const { return state().mode; }
void Session::SelectServers(bson::D tags) { state().tags = std::move(tags); }
void Session::SetBypassDocumentValidation(bool bypass) { state().bypass = bypass; }
void Session::SetSocketTimeout(std::chrono::milliseconds timeout) { state().socket_timeout = timeout; }
void Session::SetPrefetch(double fraction) { state().prefetch = fraction; }
void Session::SetSafe(std::optional<Safe> safe) { state().safe = std::move(safe); }
std::optional<Safe> Session::GetSafe() const { return state().safe; }

Collection Session::C(std::string_view db, std::string_view coll) const {
  state();
  Collection c;
  c.session_ = s_;
  c.db_ = DbOrDefault(db);
  c.coll_ = std::string(coll);
  return c;
}

Database Session::DB(std::string_view db) const {
  state();
  Database d;
  d.session_ = s_;
  d.name_ = DbOrDefault(db);
  return d;
}

std::expected<RawReply, base::Error> Session::RunRaw(std::string_view db, const bson::D& cmd) {
  if (!s_) return std::unexpected(ErrClosed());
  auto lease = Take(*s_, false);
  if (!lease) return std::unexpected(lease.error());
  return Command(**lease, DbOrDefault(db), cmd, {.mode = s_->mode, .tags = &s_->tags});
}

std::expected<bson::D, base::Error> Session::Run(std::string_view db, const bson::D& cmd) {
  auto reply = RunRaw(db, cmd);
  if (!reply) return std::unexpected(reply.error());
  return reply->doc.ToD();
}

std::expected<std::vector<std::string>, base::Error> Session::DatabaseNames() {
  auto reply = RunRaw("admin", bson::D{{"listDatabases", 1}});
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::string> names;
  if (auto dbs = reply->doc.Lookup("databases")) {
    if (auto arr = dbs->AsArray()) {
      for (const auto& e : *arr) {
        auto d = e.AsDocument();
        if (!d) continue;
        if (auto empty = d->Lookup("empty"); empty && empty->AsBool().value_or(false)) continue;
        std::string name = StringOf(*d, "name");
        if (!name.empty()) names.push_back(std::move(name));
      }
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::vector<std::string>, base::Error> Session::CollectionNames(std::string_view db_name) {
  if (!s_) return std::unexpected(ErrClosed());
  std::string db = DbOrDefault(db_name);
  auto server = s_->cluster->Select(s_->mode, s_->tags, false);
  if (!server) return std::unexpected(server.error());
  std::vector<std::string> names;
  if ((*server)->desc().max_wire >= 3) {
    Cursor c = CommandCursor(s_, db, "$cmd.listCollections", bson::D{{"listCollections", 1}, {"cursor", bson::D{}}});
    while (auto raw = c.NextRaw()) {
      auto view = bson::RawView::FromValidated(*raw);
      std::string name = StringOf(view, "name");
      if (!name.empty()) names.push_back(std::move(name));
    }
    if (auto err = c.Close()) return std::unexpected(err);
  } else {
    Cursor c = C(db, "system.namespaces").Find().Iter();
    std::string prefix = db + ".";
    while (auto raw = c.NextRaw()) {
      auto view = bson::RawView::FromValidated(*raw);
      std::string name = StringOf(view, "name");
      if (!name.starts_with(prefix) || name.find('$') != std::string::npos) continue;
      names.push_back(name.substr(prefix.size()));
    }
    if (auto err = c.Close()) return std::unexpected(err);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<BuildInfo, base::Error> Session::GetBuildInfo() {
  auto reply = RunRaw("admin", bson::D{{"buildInfo", 1}});
  if (!reply) return std::unexpected(reply.error());
  driver::BuildInfo info;
  info.version = StringOf(reply->doc, "version");
  if (auto va = reply->doc.Lookup("versionArray")) {
    if (auto arr = va->AsArray()) {
      for (const auto& e : *arr) info.version_array.push_back(static_cast<int>(e.AsInteger().value_or(0)));
    }
  }
  return info;
}

std::expected<Session, base::Error> Dial(const DialInfo& info) {
  // SCRAM derives its keys from the password as SASLprep prepares it, as the
  // server does; a password it refuses could never log in, so it fails here,
  // before any connection is made.
  DialInfo prepared = info;
  const bool has_cred = !info.username.empty() || !info.mechanism.empty();
  if (has_cred && (info.mechanism.empty() || info.mechanism == "SCRAM-SHA-256")) {
    auto password = SaslPrep(info.password);
    if (!password) {
      return std::unexpected(base::Errorf("the password cannot be used with SCRAM-SHA-256: %v", password.error()));
    }
    prepared.password = std::move(*password);
  }
  auto cluster = std::make_shared<Cluster>(prepared);
  if (auto err = cluster->Discover()) return std::unexpected(err);
  auto s = std::make_shared<SessionState>();
  s->cluster = std::move(cluster);
  return Session(std::move(s));
}

// ---- Collection ----

Query Collection::Find(bson::Value filter) {
  Query q;
  q.session_ = session_;
  q.db_ = db_;
  q.coll_ = coll_;
  q.filter_ = std::move(filter);
  return q;
}

std::expected<int64_t, base::Error> Collection::Count(bson::Value filter) {
  auto encoded = EncodeDoc(filter);
  if (!encoded) return std::unexpected(encoded.error());
  auto lease = Take(*session_, false);
  if (!lease) return std::unexpected(lease.error());
  bson::D cmd{{"count", coll_}, {"query", bson::RawDoc{std::move(*encoded)}}};
  auto reply = Command(**lease, db_, cmd, {.mode = session_->mode, .tags = &session_->tags});
  if (!reply) return std::unexpected(reply.error());
  return IntegerOr(reply->doc, "n", 0);
}

base::Error Collection::Insert(std::string_view raw) {
  Bulk b = NewBulk();
  b.Insert(raw);
  return b.Run();
}

base::Error Collection::Insert(const bson::D& doc) {
  auto bytes = bson::Marshal(doc);
  if (!bytes) return bytes.error();
  return Insert(std::string_view(*bytes));
}

Bulk Collection::NewBulk() {
  Bulk b;
  b.session_ = session_;
  b.db_ = db_;
  b.coll_ = coll_;
  return b;
}

std::expected<int64_t, base::Error> Collection::RemoveAll(bson::Value filter) {
  auto encoded = EncodeDoc(filter);
  if (!encoded) return std::unexpected(encoded.error());
  auto lease = Take(*session_, true);
  if (!lease) return std::unexpected(lease.error());
  bson::D del{{"q", bson::RawDoc{std::move(*encoded)}}, {"limit", 0}};
  bson::D cmd{{"delete", coll_}, {"deletes", bson::A{bson::Value(std::move(del))}}, {"ordered", true}};
  if (auto wc = WriteConcern(session_->safe)) cmd.push_back({"writeConcern", std::move(*wc)});
  bool ack = Acknowledged(session_->safe);
  auto reply = Command(**lease, db_, cmd, {.no_reply = !ack});
  if (!reply) return std::unexpected(reply.error());
  if (!ack) return 0;
  WriteErrors errors;
  // One delete statement.
  if (auto err = errors.Take(reply->doc, 0, 1)) return std::unexpected(err);
  if (auto err = errors.Result()) return std::unexpected(err);
  return IntegerOr(reply->doc, "n", 0);
}

base::Error Collection::DropCollection() {
  auto lease = Take(*session_, true);
  if (!lease) return lease.error();
  auto reply = Command(**lease, db_, bson::D{{"drop", coll_}});
  return reply ? base::Error() : reply.error();
}

Cursor Collection::Repair() { return CommandCursor(session_, db_, coll_, bson::D{{"repairCursor", coll_}}); }

driver::Database Collection::DB() const {
  driver::Database d;
  d.session_ = session_;
  d.name_ = db_;
  return d;
}

Cursor Collection::NewCursor(std::vector<bson::RawDoc> first_batch, int64_t id) {
  auto s = NewCursorState(session_, db_, coll_);
  auto owned = std::make_shared<std::vector<bson::RawDoc>>(std::move(first_batch));
  for (const auto& d : *owned) s->docs.push_back(d.bytes);
  s->keep = owned;
  s->id = id;
  if (id != 0) {
    auto server = session_->cluster->Select(session_->mode, session_->tags, false);
    if (!server) {
      s->err = server.error();
    } else {
      s->server = *server;
      s->legacy = (*server)->desc().max_wire < 4;
    }
  }
  return Cursor(std::move(s));
}

namespace {

Cursor CommandCursor(const std::shared_ptr<SessionState>& session, std::string db, std::string coll,
                     const bson::D& cmd) {
  auto s = NewCursorState(session, std::move(db), std::move(coll));
  auto lease = Take(*session, false);
  if (!lease) {
    s->err = lease.error();
    return Cursor(std::move(s));
  }
  s->server = lease->server();
  s->legacy = (*lease)->desc().max_wire < 4;
  auto reply = Command(**lease, s->db, cmd, {.mode = session->mode, .tags = &session->tags});
  if (!reply) {
    s->err = reply.error();
  } else if (auto err = LoadCursorReply(*s, *reply, "firstBatch")) {
    s->err = err;
  }
  return Cursor(std::move(s));
}

}  // namespace

// ---- Query ----

Query& Query::Sort(std::vector<std::string> fields) {
  sort_ = std::move(fields);
  return *this;
}
Query& Query::Skip(int n) {
  skip_ = n;
  return *this;
}
Query& Query::Limit(int n) {
  limit_ = n;
  return *this;
}
Query& Query::Batch(int n) {
  batch_ = n;
  return *this;
}
Query& Query::Snapshot() {
  snapshot_ = true;
  return *this;
}
Query& Query::LogReplay() {
  oplog_replay_ = true;
  return *this;
}
Query& Query::Select(bson::Value projection) {
  projection_ = std::move(projection);
  return *this;
}

Cursor Query::Iter() {
  auto s = NewCursorState(session_, db_, coll_);
  auto fail = [&](base::Error err) {
    s->err = std::move(err);
    return Cursor(std::move(s));
  };
  auto filter = EncodeDoc(filter_);
  if (!filter) return fail(filter.error());
  std::optional<std::string> projection;
  if (!projection_.Is<bson::Null>()) {
    auto p = EncodeDoc(projection_);
    if (!p) return fail(p.error());
    projection = std::move(*p);
  }
  auto lease = Take(*session_, false);
  if (!lease) return fail(lease.error());
  s->server = lease->server();
  s->batch = batch_;
  if (limit_ > 0) {
    s->limited = true;
    s->limit = limit_;
  }
  const ServerDesc& desc = (*lease)->desc();
  bool single = limit_ == 1;
  if (desc.max_wire >= 4) {
    bson::D cmd{{"find", coll_}, {"filter", bson::RawDoc{std::move(*filter)}}};
    if (!sort_.empty()) cmd.push_back({"sort", SortDoc(sort_)});
    if (projection) cmd.push_back({"projection", bson::RawDoc{std::move(*projection)}});
    if (skip_ > 0) cmd.push_back({"skip", skip_});
    if (limit_ > 0) cmd.push_back({"limit", limit_});
    if (batch_ > 0) cmd.push_back({"batchSize", batch_});
    if (single) cmd.push_back({"singleBatch", true});
    if (snapshot_) cmd.push_back({"snapshot", true});
    if (oplog_replay_) cmd.push_back({"oplogReplay", true});
    auto reply = Command(**lease, db_, cmd, {.mode = session_->mode, .tags = &session_->tags});
    if (!reply) return fail(reply.error());
    if (auto err = LoadCursorReply(*s, *reply, "firstBatch")) return fail(err);
    return Cursor(std::move(s));
  }
  // Servers before find: the legacy query, with the modifiers wrapped
  // around the filter.
  s->legacy = true;
  std::string query;
  bool secondary_ok = session_->mode != Mode::kPrimary || !desc.writable();
  bool with_pref = desc.router && session_->mode != Mode::kPrimary;
  if (!sort_.empty() || snapshot_ || with_pref) {
    bson::D wrapped{{"$query", bson::RawDoc{std::move(*filter)}}};
    if (!sort_.empty()) wrapped.push_back({"$orderby", SortDoc(sort_)});
    if (snapshot_) wrapped.push_back({"$snapshot", true});
    if (with_pref) {
      bson::D pref{{"mode", std::string(ModeName(session_->mode))}};
      if (!session_->tags.empty()) pref.push_back({"tags", bson::A{bson::Value(session_->tags)}});
      wrapped.push_back({"$readPreference", std::move(pref)});
    }
    auto q = bson::Marshal(wrapped);
    if (!q) return fail(q.error());
    query = std::move(*q);
  } else {
    query = std::move(*filter);
  }
  int32_t flags = 0;
  if (secondary_ok) flags |= wire::kQuerySecondaryOk;
  if (oplog_replay_) flags |= wire::kQueryOplogReplay;
  int32_t to_return = batch_;
  if (limit_ > 0 && (to_return == 0 || limit_ < to_return)) to_return = limit_;
  if (single) to_return = -1;
  std::string ns = db_ + "." + coll_;
  wire::Query op{flags, ns, skip_, to_return, query, projection ? std::string_view(*projection) : std::string_view()};
  int32_t id = 0;
  if (auto err = (*lease)->Send(op, &id)) return fail(err);
  auto in = ReceiveReply(**lease, id);
  if (!in) return fail(in.error());
  auto* r = std::get_if<wire::Reply>(&in->msg.body);
  if (!r) return fail(base::NewError("server replied with an unexpected message kind"));
  for (auto d : r->documents) {
    if (auto err = bson::Validate(d)) return fail(base::Wrap("invalid document", err));
  }
  s->id = r->cursor_id;
  s->docs = r->documents;
  s->keep = in->buffer;
  return Cursor(std::move(s));
}

std::expected<bson::RawDoc, base::Error> Query::OneRaw() {
  Query q = *this;
  q.limit_ = 1;
  Cursor c = q.Iter();
  auto raw = c.NextRaw();
  if (!raw) {
    base::Error err = c.Close();
    return std::unexpected(err ? err : ErrNotFound());
  }
  bson::RawDoc doc{std::string(*raw)};
  // With the document in hand the answer is complete; a failed kill of the
  // cursor leaves it to the server's time-out.
  base::IgnoreError(c.Close(), "the document was read; the server times out a cursor left open");
  return doc;
}

std::expected<bson::D, base::Error> Query::One() {
  auto raw = OneRaw();
  if (!raw) return std::unexpected(raw.error());
  return bson::UnmarshalD(raw->bytes);
}

// ---- Bulk ----

void Bulk::Unordered() { ordered_ = false; }

void Bulk::Insert(std::string_view raw) {
  if (buf_.empty() && session_ && session_->cluster) buf_ = session_->cluster->TakeBuffer();
  docs_.push_back({nullptr, buf_.size(), raw.size()});
  buf_.append(raw);
}

void Bulk::InsertBorrowed(std::string_view docs) {
  while (!docs.empty()) {
    size_t len = docs.size();
    if (docs.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(docs.data());
      uint32_t declared = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
      if (declared >= 5 && declared <= docs.size()) len = declared;
    }
    docs_.push_back({docs.data(), 0, len});
    docs.remove_prefix(len);
  }
}

// The connection a bulk holds while a reply is outstanding.
struct Bulk::InFlight {
  Lease lease;
  int32_t request_id = 0;  // the outstanding reply's request; 0: none
  int64_t first = 0;       // the bulk index of that batch's first document
  int64_t count = 0;       // and how many documents it has
  InFlight() = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    // Nobody will read that reply: the connection is out of step for anyone
    // else, so it is dropped rather than pooled.
    if (lease && request_id != 0) lease->Close();
  }
};

Bulk::Bulk() = default;
Bulk::Bulk(Bulk&&) noexcept = default;
Bulk& Bulk::operator=(Bulk&&) noexcept = default;
Bulk::~Bulk() = default;

base::Error Bulk::Run() { return Transmit(true); }
base::Error Bulk::Send() { return Transmit(false); }
base::Error Bulk::Flush() {
  if (!in_flight_ || in_flight_->request_id == 0) return {};
  return Transmit(true);
}

base::Error Bulk::Transmit(bool wait) {
  const bool outstanding = in_flight_ && in_flight_->request_id != 0;
  if (docs_.empty() && !outstanding) return {};
  if (!session_) return ErrClosed();
  std::string buf = std::move(buf_);
  std::vector<Doc> queued = std::move(docs_);
  buf_ = std::string();
  docs_.clear();
  const int64_t base_index = sent_;
  sent_ += static_cast<int64_t>(queued.size());
  struct GiveBack {
    Cluster* cluster;
    std::string& buf;
    ~GiveBack() {
      if (cluster && buf.capacity() > 0) cluster->GiveBuffer(std::move(buf));
    }
  } give_back{session_->cluster.get(), buf};

  std::vector<std::string_view> docs;
  docs.reserve(queued.size());
  for (const Doc& d : queued) docs.emplace_back(d.data ? d.data : buf.data() + d.off, d.len);
  if (!in_flight_) in_flight_ = std::make_unique<InFlight>();
  InFlight& f = *in_flight_;
  if (!f.lease) {
    auto lease = Take(*session_, true);
    if (!lease) return lease.error();
    f.lease = std::move(*lease);
  }
  Connection& conn = *f.lease;
  const ServerDesc& desc = conn.desc();
  bool ack = Acknowledged(session_->safe);
  bool msg = conn.UsesMsg();
  bool commands = desc.max_wire >= 2;
  // Unordered acknowledged inserts keep one reply outstanding while the
  // next batch is written; an ordered bulk must see each batch's outcome
  // before it sends the next.
  bool pipelined = !ordered_ && ack && commands;

  size_t max_count = static_cast<size_t>(desc.max_write_batch > 0 ? desc.max_write_batch : 1000);
  // MSG and INSERT carry the documents in the message; older commands in
  // the body document, which the server takes up to its object size plus
  // some room for the command.
  size_t max_bytes = msg || !commands ? static_cast<size_t>(desc.max_message_size)
                                      : static_cast<size_t>(desc.max_bson_size) + kBatchOverhead;
  max_bytes = max_bytes > 2 * kBatchOverhead ? max_bytes - kBatchOverhead : kBatchOverhead;
  WriteErrors errors;
  // The first failed round trip; later ones add nothing to it.
  base::Error failed;
  auto fail = [&](base::Error err) {
    if (!failed) failed = std::move(err);
  };
  // Reads the outstanding reply (exactly once); false when the round trip
  // failed.
  auto settle = [&]() -> bool {
    int32_t id = std::exchange(f.request_id, 0);
    auto reply = ReceiveCommand(conn, id);
    if (!reply) {
      fail(reply.error());
      return false;
    }
    if (auto err = errors.Take(reply->doc, f.first, f.count)) {
      fail(err);
      return false;
    }
    return true;
  };
  // An ordered or unacknowledged bulk starts in step with the server.
  if (f.request_id != 0 && !pipelined) settle();
  // Sends docs[next, end) in batches; false when the bulk must stop (an
  // ordered bulk at its first failing document, or a failed round trip,
  // which is put in `failed`).
  auto send_run = [&](size_t next, size_t end) -> bool {
    while (next < end) {
      // The batch: at least one document, then as many as the limits allow.
      size_t first = next;
      size_t bytes = docs[next].size() + 8;
      ++next;
      while (next < end && next - first < max_count && bytes + docs[next].size() + 8 <= max_bytes) {
        bytes += docs[next].size() + 8;
        ++next;
      }
      std::vector<std::string_view> batch(docs.begin() + static_cast<ptrdiff_t>(first),
                                          docs.begin() + static_cast<ptrdiff_t>(next));
      if (commands) {
        bson::D cmd{{"insert", coll_}, {"ordered", ordered_}};
        if (auto wc = WriteConcern(session_->safe)) cmd.push_back({"writeConcern", std::move(*wc)});
        if (session_->bypass) cmd.push_back({"bypassDocumentValidation", true});
        wire::Sequence seq{"documents", std::move(batch)};
        if (pipelined) {
          // This batch goes out while the server may still be answering the
          // previous one, whose reply is read once this batch is written.
          auto id = SendCommand(conn, db_, cmd, {.sequence = &seq, .reading = f.request_id != 0});
          if (!id) {
            fail(id.error());
            return false;
          }
          const bool settled = f.request_id == 0 || settle();
          f.request_id = *id;
          f.first = base_index + static_cast<int64_t>(first);
          f.count = static_cast<int64_t>(next - first);
          if (!settled) return false;
        } else {
          auto reply = Command(conn, db_, cmd, {.sequence = &seq, .no_reply = !ack});
          if (!reply) {
            fail(reply.error());
            return false;
          }
          if (ack) {
            if (auto err = errors.Take(reply->doc, base_index + static_cast<int64_t>(first),
                                       static_cast<int64_t>(next - first))) {
              fail(err);
              return false;
            }
          }
        }
      } else {
        // Servers before write commands: INSERT, then getLastError when the
        // write is acknowledged.
        std::string ns = db_ + "." + coll_;
        int32_t flags = ordered_ ? 0 : wire::kInsertContinueOnError;
        if (auto err = conn.Send(wire::Insert{flags, ns, std::move(batch)}, nullptr)) {
          fail(err);
          return false;
        }
        if (ack) {
          bson::D gle{{"getLastError", 1}};
          const Safe& safe = *session_->safe;
          if (!safe.wmode.empty()) gle.push_back({"w", safe.wmode});
          else if (safe.w > 0) gle.push_back({"w", safe.w});
          if (safe.j) gle.push_back({"j", true});
          if (safe.fsync) gle.push_back({"fsync", true});
          if (safe.wtimeout > 0) gle.push_back({"wtimeout", safe.wtimeout});
          auto reply = Command(conn, db_, gle);
          if (!reply) {
            fail(reply.error());
            return false;
          }
          if (auto e = reply->doc.Lookup("err"); e && e->AsString()) {
            auto code = IntegerField(reply->doc, "code");
            if (!code) {
              fail(code.error());
              return false;
            }
            BulkErrorCase c;
            c.code = static_cast<int32_t>(code->value_or(0));
            c.errmsg = WriteErrorText(std::string(*e->AsString()), "unknown write error", *code);
            errors.cases.push_back(std::move(c));
          }
        }
      }
      if (ordered_ && !errors.cases.empty()) return false;
    }
    return true;
  };
  // A document the encoder cannot carry would take its whole message down
  // with it: it becomes that document's write error instead, reported like
  // the server's, and the documents around it are sent.
  const char* what = commands ? "sequence document" : "inserted document";
  size_t start = 0;
  for (size_t i = 0; i <= docs.size() && !failed; ++i) {
    base::Error bad = i < docs.size() ? wire::CheckDocument(docs[i], what) : base::Error();
    if (i < docs.size() && !bad) continue;
    if (!send_run(start, i)) break;
    if (bad) {
      errors.cases.push_back(BulkErrorCase{base_index + static_cast<int64_t>(i), 0, bad.Text()});
      if (ordered_) break;
    }
    start = i + 1;
  }
  // A reply that can no longer come is reported by the failure that lost it;
  // Run waits for the last one.
  if (f.request_id != 0 && conn.broken()) f.request_id = 0;
  if (f.request_id != 0 && wait) settle();
  // Nothing outstanding: the connection goes back to the pool.
  if (f.request_id == 0) f.lease.Return();
  if (failed) return failed;
  return errors.Result();
}

}  // namespace driver
