// Connections, servers, discovery and the command path.
#include <algorithm>
#include <cstring>
#include <set>

#include "base/format.h"
#include "platform/bson/codec.h"
#include "platform/driver/internal.h"

namespace driver {
namespace {

std::atomic<int32_t> g_request_id{0};

int32_t NextRequestId() {
  int32_t id = g_request_id.fetch_add(1, std::memory_order_relaxed) + 1;
  return id == 0 ? NextRequestId() : id;
}

const base::Error& ErrNoReachableServers() {
  static const base::Error e = base::NewError("no reachable servers");
  return e;
}

// Server::Release drops a connection instead of keeping it once this many are idle.
constexpr size_t kMaxIdlePerServer = 64;

#ifdef _WIN32
constexpr std::string_view kOsType = "Windows";
#else
constexpr std::string_view kOsType = "Linux";
#endif

// Gives an address one spelling, with the port filled in and IPv6 hosts in brackets
// ("[::1]:port"), so that equal addresses compare equal as strings. Text that does not parse is
// returned as it is and fails later, when Connect splits it again.
std::string NormalizeAddr(std::string_view addr) {
  auto hp = platform::net::SplitHostPort(addr, kDefaultPort);
  if (!hp) return std::string(addr);
  if (hp->host.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", hp->host, hp->port);
  return base::Sprintf("%s:%d", hp->host, hp->port);
}

std::optional<int32_t> Int32Field(const bson::RawView& doc, std::string_view key) {
  auto e = doc.Lookup(key);
  if (!e) return std::nullopt;
  auto v = e->AsInteger();
  // A value that does not fit is treated as absent rather than cut down to 32 bits, so callers
  // fall back to their default.
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::string StringField(const bson::RawView& doc, std::string_view key) {
  auto e = doc.Lookup(key);
  if (!e) return {};
  auto s = e->AsString();
  return s ? std::string(*s) : std::string();
}

bool BoolField(const bson::RawView& doc, std::string_view key) {
  auto e = doc.Lookup(key);
  if (!e) return false;
  if (auto b = e->AsBool()) return *b;
  // Servers may send flags as numbers; nonzero is true, and a missing field or another type is
  // false.
  if (auto n = e->AsNumber()) return *n != 0;
  return false;
}

ServerDesc DescFromHello(const std::string& addr, const bson::RawView& doc) {
  ServerDesc d;
  d.addr = addr;
  auto hp = platform::net::SplitHostPort(addr, kDefaultPort);
  if (hp) {
    d.host = hp->host;
    d.port = hp->port;
  }
  d.primary = BoolField(doc, "ismaster") || BoolField(doc, "isWritablePrimary");
  d.secondary = BoolField(doc, "secondary");
  d.router = StringField(doc, "msg") == "isdbgrid";
  d.set_name = StringField(doc, "setName");
  if (auto hosts = doc.Lookup("hosts")) {
    if (auto arr = hosts->AsArray()) {
      for (const auto& h : *arr) {
        // Normalized in the same way as the seeds, so that Discover recognizes a member it has
        // already queued.
        if (auto s = h.AsString()) d.hosts.push_back(NormalizeAddr(*s));
      }
    }
  }
  if (auto tags = doc.Lookup("tags")) {
    if (auto t = tags->AsDocument()) {
      for (const auto& e : *t) {
        if (auto s = e.AsString()) d.tags.emplace_back(std::string(e.key()), std::string(*s));
      }
    }
  }
  // A missing version becomes 0. SendCommand reads a max_wire of 0 as a server of unknown
  // abilities and leaves the read preference as requested.
  d.min_wire = Int32Field(doc, "minWireVersion").value_or(0);
  d.max_wire = Int32Field(doc, "maxWireVersion").value_or(0);
  // Missing, zero and negative limits leave the default from ServerDesc in place; Send and Receive
  // size their messages by max_message_size.
  if (auto v = Int32Field(doc, "maxBsonObjectSize"); v && *v > 0) d.max_bson_size = *v;
  if (auto v = Int32Field(doc, "maxMessageSizeBytes"); v && *v > 0) d.max_message_size = *v;
  if (auto v = Int32Field(doc, "maxWriteBatchSize"); v && *v > 0) d.max_write_batch = *v;
  return d;
}

// Every wanted tag must be present with an equal value, so {dc: "east", disk: "ssd"} does not
// match a server tagged only dc: "east". A wanted value that is not a string matches no server,
// and an empty set matches all.
bool MatchesTags(const ServerDesc& d, const bson::D& tags) {
  for (const auto& t : tags) {
    const auto* want = t.value.Get<std::string>();
    if (!want) return false;
    bool found = false;
    for (const auto& [k, v] : d.tags) {
      if (k == t.key && v == *want) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Appends {mode, tags: [tag set]} as the element key.
base::Error AppendReadPreference(std::string& out, Mode mode, const bson::D* tags) {
  bson::D pref{{"mode", std::string(ModeName(mode))}};
  if (tags && !tags->empty()) pref.push_back({"tags", bson::A{bson::Value(*tags)}});
  return bson::AppendElement(out, "$readPreference", bson::Value(std::move(pref)));
}

// Appends an array element of raw documents.
void AppendRawArray(std::string& out, std::string_view key, const std::vector<std::string_view>& docs) {
  out.push_back(static_cast<char>(bson::Kind::kArray));
  out.append(key);
  out.push_back('\0');
  // A BSON array is a document whose keys are the positions in decimal: two entries are stored
  // under "0" and "1", each as a kind byte, the key, a NUL and the document's own bytes.
  size_t start = bson::BeginDocument(out);
  for (size_t i = 0; i < docs.size(); ++i) {
    out.push_back(static_cast<char>(bson::Kind::kDocument));
    out.append(std::to_string(i));
    out.push_back('\0');
    out.append(docs[i]);
  }
  // Raw documents and numeric keys: no element here can fail to encode.
  base::IgnoreError(bson::EndDocument(out, start), "the array holds only raw documents under numeric keys");
}

}  // namespace

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kPrimary: return "primary";
    case Mode::kPrimaryPreferred: return "primaryPreferred";
    case Mode::kSecondary: return "secondary";
    case Mode::kSecondaryPreferred: return "secondaryPreferred";
    case Mode::kNearest: return "nearest";
  }
  return "primary";
}

const base::Error& ErrNotFound() {
  static const base::Error e = base::NewError("not found");
  return e;
}

// Only the first dot splits, since collection names may contain dots: "db.a.b" gives "db" and
// "a.b". Without a dot the second part is empty.
std::pair<std::string, std::string> SplitNamespace(std::string_view ns) {
  size_t dot = ns.find('.');
  if (dot == std::string_view::npos) return {std::string(ns), {}};
  return {std::string(ns.substr(0, dot)), std::string(ns.substr(dot + 1))};
}

std::expected<std::string, base::Error> EncodeDoc(const bson::Value& v) {
  // Null stands for an empty document. Raw bytes are checked and then passed on without being
  // decoded and encoded again.
  if (v.Is<bson::Null>()) return bson::Marshal(bson::D{});
  if (const auto* raw = v.Get<bson::RawDoc>()) {
    if (auto err = bson::Validate(raw->bytes)) return std::unexpected(err);
    return raw->bytes;
  }
  return bson::Marshal(v);
}

// ---- Connection ----

base::Error Connection::Broken(base::Error err) {
  // After a failed read or write the position in the byte stream is unknown, so the connection
  // can't be used again: Send and Receive refuse it from here on, and Server::Release does not
  // pool it. A stream cut off within a message is reported as the plain end, so callers have one
  // error to test for.
  broken_ = true;
  base::IgnoreError(net_->Close(), "the connection is given up for err, which is what the caller learns");
  if (base::Is(err, base::ErrUnexpectedEOF())) return base::ErrEOF();
  return err;
}

base::Error Connection::SetTimeout(std::chrono::milliseconds t) {
  // Pooled connections are often leased again with the same timeout, and then the socket call is
  // skipped. The value is remembered only after the call succeeds.
  if (timeout_ && *timeout_ == t) return {};
  if (auto err = net_->SetTimeout(t)) return Broken(err);
  timeout_ = t;
  return {};
}

base::Error Connection::Send(const wire::Body& body, int32_t* request_id, bool reading) {
  if (broken_) return base::ErrEOF();
  int32_t id = NextRequestId();
  auto frame = wire::Encode(id, 0, body, {.max_size = desc_.max_message_size});
  // Nothing has been written yet, so a message that can't be encoded leaves the connection usable;
  // a failed write below does not, since part of the frame may have gone out.
  if (!frame) return frame.error();
  if (reading) {
    // Storage is reset only when every byte read ahead has been consumed; otherwise the start of a
    // reply still to be parsed would be lost.
    if (inbox_pos_ == inbox_.size()) {
      inbox_.clear();
      inbox_pos_ = 0;
    }
    // Room for the reply that is still to come and then some: the server
    // answers this request only once it has read all of it.
    const size_t limit = 2 * static_cast<size_t>(std::max(desc_.max_message_size, wire::kDefaultMaxMessageSize));
    // Bytes that arrive during the write are collected in inbox_, where InboxReader finds them
    // before it turns to the socket.
    if (auto err = net_->WriteAllReading(frame->Pieces(), inbox_, limit)) return Broken(err);
  } else if (auto err = net_->WriteAll(frame->Pieces())) {
    return Broken(err);
  }
  if (request_id) *request_id = id;
  return {};
}

// Serves the bytes read ahead first, then the socket.
class Connection::InboxReader : public base::Reader {
 public:
  static constexpr size_t kKeptInbox = 1 << 20;
  explicit InboxReader(Connection& c) : c_(c) {}
  base::IoResult Read(std::span<char> buf) override {
    // The inbox holds the older bytes, so the socket is read only once it is empty. A call never
    // mixes the two: with 10 bytes left and room for 16, it returns 10 and the next call goes to
    // the socket. Callers must accept short reads.
    if (c_.inbox_pos_ == c_.inbox_.size()) return c_.net_->Read(buf);
    size_t n = std::min(buf.size(), c_.inbox_.size() - c_.inbox_pos_);
    std::memcpy(buf.data(), c_.inbox_.data() + c_.inbox_pos_, n);
    c_.inbox_pos_ += n;
    if (c_.inbox_pos_ == c_.inbox_.size()) {
      // A long reply read ahead does not keep its memory for the
      // connection's life.
      if (c_.inbox_.capacity() > kKeptInbox) std::string().swap(c_.inbox_);
      c_.inbox_.clear();
      c_.inbox_pos_ = 0;
    }
    return {n, {}};
  }

 private:
  Connection& c_;
};

// Hands out the one spare buffer, or a new one if it is in use. The deleter puts the buffer back
// when its last holder lets go, and holds its own reference to spare_, so a reply may outlive its
// connection. If the slot is already filled, the returned buffer is freed.
std::shared_ptr<std::string> Connection::TakeBuffer() {
  std::unique_ptr<std::string> buffer;
  {
    std::lock_guard lock(spare_->mu);
    buffer = std::move(spare_->buffer);
  }
  if (!buffer) buffer = std::make_unique<std::string>();
  return std::shared_ptr<std::string>(buffer.release(), [spare = spare_](std::string* p) {
    std::unique_ptr<std::string> returned(p);
    std::lock_guard lock(spare->mu);
    if (!spare->buffer) spare->buffer = std::move(returned);
  });
}

std::expected<Incoming, base::Error> Connection::Receive(int32_t request_id) {
  if (broken_) return std::unexpected(base::ErrEOF());
  // The server's announced size can raise this limit but not lower it below the default.
  int32_t limit = std::max(desc_.max_message_size, wire::kDefaultMaxMessageSize);
  for (;;) {
    std::shared_ptr<std::string> buf = TakeBuffer();
    InboxReader in(*this);
    if (auto err = wire::ReadMessageInto(in, *buf, limit)) return std::unexpected(Broken(err));
    auto msg = wire::Parse(*buf, limit);
    if (!msg) return std::unexpected(Broken(msg.error()));
    // A reply to an earlier request that nobody waited for is passed over.
    if (msg->header.response_to != request_id) continue;
    // Built in place: g++ 12 at -O1 warns falsely (-Wmaybe-uninitialized) on
    // destroying a moved-from temporary Incoming's message body.
    return std::expected<Incoming, base::Error>(std::in_place, std::move(buf), std::move(*msg));
  }
}

// ---- Commands ----

base::Error ReplyError(const bson::RawView& doc) {
  auto ok = doc.Lookup("ok");
  // Only an "ok" equal to 1 or true means success; a reply without the field is an error. The code
  // and text travel in a QueryError, with code 0 when the server gives none and a fixed text when
  // neither message field is filled.
  if (ok) {
    if (auto n = ok->AsNumber(); n && *n == 1) return {};
    if (auto b = ok->AsBool(); b && *b) return {};
  }
  std::string msg = StringField(doc, "errmsg");
  if (msg.empty()) msg = StringField(doc, "$err");
  if (msg.empty()) msg = "command failed";
  auto detail = std::make_shared<QueryError>();
  detail->code = Int32Field(doc, "code").value_or(0);
  detail->message = msg;
  return base::Error::New(msg, {}, std::move(detail));
}

std::expected<int32_t, base::Error> SendCommand(Connection& c, std::string_view db, const bson::D& cmd,
                                                const CommandOptions& opts) {
  // A secondary reached directly takes reads only with a read preference
  // that allows them.
  Mode mode = opts.mode;
  // A max_wire of 0 covers servers that did not report a version, for which the mode is left
  // alone. Primary-preferred still favors the primary but permits the node at hand to answer.
  if (mode == Mode::kPrimary && !c.desc().writable() && c.desc().max_wire > 0) mode = Mode::kPrimaryPreferred;
  bool with_pref = mode != Mode::kPrimary;

  std::string body;
  size_t start = bson::BeginDocument(body);
  // The server takes the first element as the command's name, so the caller's elements go in first
  // and in order, and "$db" and "$readPreference" follow.
  for (const auto& e : cmd) {
    if (auto err = bson::AppendElement(body, e.key, e.value)) return std::unexpected(err);
  }
  int32_t request_id = 0;
  if (c.UsesMsg()) {
    base::IgnoreError(bson::AppendElement(body, "$db", std::string(db)), "a text element always encodes");
    if (with_pref) {
      if (auto err = AppendReadPreference(body, mode, opts.tags)) return std::unexpected(err);
    }
    if (auto err = bson::EndDocument(body, start)) return std::unexpected(err);
    wire::Msg m;
    // This flag tells the server to send no reply, so the caller must not wait for one. The older
    // form below has no such flag.
    m.flags = opts.no_reply ? wire::kMsgMoreToCome : 0;
    m.body = body;
    if (opts.sequence) m.sequences.push_back(*opts.sequence);
    if (auto err = c.Send(m, &request_id, opts.reading)) return std::unexpected(err);
    return request_id;
  }
  // The QUERY form has no separate document sequences, so the documents become an ordinary array
  // inside the command, added before the body is closed.
  if (opts.sequence) AppendRawArray(body, opts.sequence->identifier, opts.sequence->documents);
  if (auto err = bson::EndDocument(body, start)) return std::unexpected(err);
  std::string query;
  // In the QUERY form a read preference can't sit among the command's fields: the whole command is
  // nested as "$query" with "$readPreference" beside it. Without a preference the body is sent as
  // it is.
  if (with_pref) {
    size_t s = bson::BeginDocument(query);
    query.push_back(static_cast<char>(bson::Kind::kDocument));
    query.append("$query");
    query.push_back('\0');
    query.append(body);
    if (auto err = AppendReadPreference(query, mode, opts.tags)) return std::unexpected(err);
    if (auto err = bson::EndDocument(query, s)) return std::unexpected(err);
  } else {
    query = std::move(body);
  }
  std::string ns = std::string(db) + ".$cmd";
  // Commands in this form are queries on the database's "$cmd" collection; -1 asks for a single
  // document and leaves no cursor open.
  wire::Query q{with_pref ? wire::kQuerySecondaryOk : 0, ns, 0, -1, query, {}};
  if (auto err = c.Send(q, &request_id, opts.reading)) return std::unexpected(err);
  return request_id;
}

std::expected<Incoming, base::Error> ReceiveReply(Connection& c, int32_t request_id) {
  auto in = c.Receive(request_id);
  if (!in) return std::unexpected(in.error());
  // Only the older reply kind carries this flag. The first document's error replaces the general
  // text if it parses and reports one; a document that claims success does not turn the failure
  // into a success.
  if (auto* r = std::get_if<wire::Reply>(&in->msg.body); r && (r->flags & wire::kReplyQueryFailure)) {
    base::Error err = base::NewError("query failure");
    if (!r->documents.empty()) {
      if (auto view = bson::ParseRaw(r->documents[0])) {
        if (auto e = ReplyError(*view)) err = e;
      }
    }
    return std::unexpected(err);
  }
  return in;
}

std::expected<RawReply, base::Error> ReceiveCommand(Connection& c, int32_t request_id, bool batch_later) {
  auto in = ReceiveReply(c, request_id);
  if (!in) return std::unexpected(in.error());
  std::string_view doc;
  if (auto* m = std::get_if<wire::Msg>(&in->msg.body)) {
    doc = m->body;
  } else if (auto* r = std::get_if<wire::Reply>(&in->msg.body)) {
    if (r->documents.empty()) return std::unexpected(base::NewError("server replied without a document"));
    doc = r->documents[0];
  } else {
    return std::unexpected(base::NewError("server replied with an unexpected message kind"));
  }
  // A cursor's documents sit three levels down (reply, cursor, batch): their
  // nesting counts from themselves. Checked here they would be read twice,
  // once now and once when used, from memory long out of the cache: a cursor
  // that checks each as it hands it out leaves them to that check.
  constexpr int kBatchLevels = 3;
  base::Error invalid =
      batch_later ? bson::ValidateOutline(doc, kBatchLevels) : bson::ValidateEnvelope(doc, kBatchLevels);
  // The message was read whole, so a bad document fails this command without breaking the
  // connection.
  if (invalid) return std::unexpected(base::Wrap("invalid reply", invalid));
  // The view points into the buffer's memory, so the reply carries the buffer with it; keeping a
  // view beyond its RawReply would leave it dangling.
  RawReply reply{in->buffer, bson::RawView::FromValidated(doc)};
  if (auto err = ReplyError(reply.doc)) return std::unexpected(err);
  return reply;
}

std::expected<RawReply, base::Error> Command(Connection& c, std::string_view db, const bson::D& cmd,
                                             const CommandOptions& opts) {
  auto id = SendCommand(c, db, cmd, opts);
  if (!id) return std::unexpected(id.error());
  // With MSG nothing will arrive, so receiving here would wait until the timeout. The caller gets
  // an empty reply with no document to look at.
  if (opts.no_reply && c.UsesMsg()) return RawReply{};
  auto reply = ReceiveCommand(c, *id);
  // Older forms always answer; an unacknowledged write passes over it.
  if (opts.no_reply) {
    // An error the server reports is dropped, as the caller asked for no acknowledgement; only the
    // loss of the connection is passed on, because then the write may not have arrived.
    if (!reply && c.broken()) return std::unexpected(reply.error());
    return RawReply{};
  }
  return reply;
}

// ---- Servers and the cluster ----

std::expected<std::unique_ptr<Connection>, base::Error> Server::Acquire() {
  {
    // The lock covers only the idle list and is released before Connect, so a slow dial does not
    // hold up other threads. The most recently returned connection is taken first.
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return cluster_->Connect(desc_.addr);
}

void Server::Release(std::unique_ptr<Connection> c) {
  // A broken connection must not return to the pool, where the next caller would receive it and
  // fail.
  if (!c || c->broken()) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdlePerServer) idle_.push_back(std::move(c));
}

Cluster::Cluster(const DialInfo& info)
    : timeout_(info.timeout), direct_(info.direct), set_name_(info.replica_set_name), app_name_(info.app_name) {
  for (const auto& a : info.addrs) {
    if (!a.empty()) seeds_.push_back(NormalizeAddr(a));
  }
  // A mechanism without a user name still creates a credential, so an unsupported one is reported
  // rather than ignored. With neither set, cred_ stays empty and connections are used without
  // authentication.
  if (!info.username.empty() || !info.mechanism.empty()) {
    Credential c{info.username, info.password, info.mechanism, info.source};
    if (c.mechanism.empty()) c.mechanism = "SCRAM-SHA-256";
    if (c.source.empty()) c.source = "admin";
    cred_ = std::move(c);
  }
}

Cluster::~Cluster() = default;

std::optional<std::string> Cluster::CachedKey(const std::string& key) {
  std::lock_guard lock(key_mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  // Returned as a copy made under the lock, since another thread may assign to the same entry
  // through CacheKey.
  return it->second;
}

std::string Cluster::TakeBuffer() {
  std::lock_guard lock(buf_mu_);
  if (buffers_.empty()) return {};
  std::string b = std::move(buffers_.back());
  buffers_.pop_back();
  return b;
}

void Cluster::GiveBuffer(std::string buf) {
  // Clearing drops the contents so that the next taker starts with an empty string, while the
  // capacity is what makes keeping it worthwhile. At most four are kept; further ones are freed.
  buf.clear();
  std::lock_guard lock(buf_mu_);
  if (buffers_.size() < 4) buffers_.push_back(std::move(buf));
}

void Cluster::CacheKey(const std::string& key, std::string value) {
  std::lock_guard lock(key_mu_);
  keys_[key] = std::move(value);
}

base::Error Cluster::Authenticate(Connection& c) {
  if (!cred_) return {};
  if (cred_->mechanism == "SCRAM-SHA-256") return AuthScramSha256(c, *this, *cred_);
  if (cred_->mechanism == "PLAIN") return AuthPlain(c, *cred_);
  return base::Errorf("unsupported authentication mechanism %q", cred_->mechanism);
}

std::expected<std::unique_ptr<Connection>, base::Error> Cluster::Connect(const std::string& addr, bool* answered) {
  auto hp = platform::net::SplitHostPort(addr, kDefaultPort);
  if (!hp) return std::unexpected(hp.error());
  auto net = platform::net::Conn::Dial(hp->host, hp->port, timeout_);
  if (!net) return std::unexpected(net.error());
  if (auto err = (*net)->SetTimeout(timeout_)) return std::unexpected(err);

  bson::D client;
  if (!app_name_.empty()) client.push_back({"application", bson::D{{"name", app_name_}}});
  client.push_back({"driver", bson::D{{"name", "zarvo-driver"}, {"version", "1.0"}}});
  client.push_back({"os", bson::D{{"type", std::string(kOsType)}}});
  bson::D hello{{"isMaster", 1}, {"client", std::move(client)}};

  // The handshake always goes over QUERY: the server's wire version is not
  // known before its reply.
  auto c = std::make_unique<Connection>(std::move(*net), ServerDesc{});
  auto reply = Command(*c, "admin", hello);
  if (!reply) return std::unexpected(reply.error());
  // Must come before Authenticate, whose commands choose their message form and size limits from
  // this description.
  c->set_desc(DescFromHello(addr, reply->doc));
  // Set between the handshake and authentication, so that the caller can tell an unreachable
  // server from one that answered and then failed to authenticate.
  if (answered) *answered = true;
  if (auto err = Authenticate(*c)) return std::unexpected(err);
  return c;
}

base::Error Cluster::Discover() {
  // Checked before dialing, so a wrong setting is reported at once rather than after trying the
  // seeds.
  if (cred_ && cred_->mechanism != "SCRAM-SHA-256" && cred_->mechanism != "PLAIN") {
    return base::Errorf("unsupported authentication mechanism %q", cred_->mechanism);
  }
  std::vector<std::string> queue = seeds_;
  std::set<std::string> seen(queue.begin(), queue.end());
  base::Error auth_err;
  // The queue grows as members name others, hence the index instead of iterators, which push_back
  // would invalidate. From one seed a whose hosts are a, b and c, the loop visits a, then b and c;
  // seen keeps a from being queued again.
  for (size_t i = 0; i < queue.size(); ++i) {
    bool answered = false;
    auto c = Connect(queue[i], &answered);
    if (!c) {
      // A server that answered but refused the credentials will refuse them
      // on every member; that is worth more than "no reachable servers".
      if (answered && !auth_err) auth_err = c.error();
      continue;
    }
    const ServerDesc& d = (*c)->desc();
    // A direct connection uses the first seed that accepts it and ignores the set name and the
    // other members. The server keeps a pointer to this cluster for later dials, so the cluster
    // must outlive it.
    if (direct_) {
      auto s = std::make_shared<Server>(this, d);
      s->AddIdle(std::move(*c));
      servers_.push_back(std::move(s));
      return {};
    }
    // A member of another set is skipped before its hosts are queued, so discovery does not wander
    // into that set.
    if (!set_name_.empty() && d.set_name != set_name_) continue;
    for (const auto& h : d.hosts) {
      if (seen.insert(h).second) queue.push_back(h);
    }
    auto s = std::make_shared<Server>(this, d);
    s->AddIdle(std::move(*c));
    servers_.push_back(std::move(s));
  }
  // An authentication error counts only when no server could be used; one working member is enough
  // for success.
  if (servers_.empty()) return auth_err ? auth_err : ErrNoReachableServers();
  return {};
}

std::expected<std::shared_ptr<Server>, base::Error> Cluster::Select(Mode mode, const bson::D& tags, bool write) {
  // A direct connection has one server, which is used whatever the mode, the tags or the kind of
  // operation.
  if (direct_) {
    if (servers_.empty()) return std::unexpected(ErrNoReachableServers());
    return servers_.front();
  }
  // One pass remembers the first server of each kind in discovery order. servers_ is read without
  // a lock, so Discover has to be finished before other threads select.
  std::shared_ptr<Server> primary, secondary, tagged_secondary, any, tagged_any;
  for (const auto& s : servers_) {
    const ServerDesc& d = s->desc();
    bool matches = tags.empty() || MatchesTags(d, tags);
    if (d.writable() && !primary) primary = s;
    if (d.secondary) {
      if (!secondary) secondary = s;
      if (matches && !tagged_secondary) tagged_secondary = s;
    }
    if (!any) any = s;
    if (matches && !tagged_any) tagged_any = s;
  }
  // Tags are a preference here: a matching secondary wins, but without one any secondary still
  // serves. The primary is chosen without regard to tags.
  if (tagged_secondary) secondary = tagged_secondary;
  std::shared_ptr<Server> chosen;
  if (write) {
    chosen = primary;
  } else {
    switch (mode) {
      case Mode::kPrimary: chosen = primary; break;
      case Mode::kSecondary: chosen = secondary; break;
      case Mode::kPrimaryPreferred: chosen = primary ? primary : secondary; break;
      case Mode::kSecondaryPreferred: chosen = secondary ? secondary : primary; break;
      // No latency is compared: this takes the first server found that matches the tags, or else
      // the first of all.
      case Mode::kNearest: chosen = tagged_any ? tagged_any : any; break;
    }
  }
  // Also reached when servers exist but none fits, for example a write while no primary is known.
  if (!chosen) return std::unexpected(ErrNoReachableServers());
  return chosen;
}

std::expected<Lease, base::Error> TakeOn(const SessionState& s, std::shared_ptr<Server> server) {
  auto c = server->Acquire();
  if (!c) return std::unexpected(c.error());
  Lease lease(std::move(server), std::move(*c));
  if (auto err = lease.Guard(s.stop)) return std::unexpected(err);
  // An idle connection may still carry another session's timeout, and a new one carries the dial
  // timeout, so it is set on each lease.
  if (auto err = lease->SetTimeout(s.socket_timeout)) return std::unexpected(err);
  return lease;
}

std::expected<Lease, base::Error> Take(const SessionState& s, bool write) {
  // The closed flag is tested before the cluster is used, so a closed session gets this error
  // instead of a new connection.
  if (s.closed || !s.cluster) return std::unexpected(base::NewError("session already closed"));
  auto server = s.cluster->Select(s.mode, s.tags, write);
  if (!server) return std::unexpected(server.error());
  return TakeOn(s, std::move(*server));
}

}  // namespace driver
