// Inside the driver: servers, pooled connections, the command path shared by
// sessions, cursors and authentication.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/driver/driver.h"
#include "platform/net/net.h"
#include "platform/wire/wire.h"

namespace driver {

// What a server said about itself in the handshake.
struct ServerDesc {
  std::string addr;  // "host:port" as dialed
  std::string host;
  uint16_t port = 0;
  bool primary = false;  // ismaster true
  bool secondary = false;
  bool router = false;  // msg "isdbgrid"
  std::string set_name;
  std::vector<std::string> hosts;
  std::vector<std::pair<std::string, std::string>> tags;
  int32_t min_wire = 0;
  int32_t max_wire = 0;
  int32_t max_bson_size = 16 * 1024 * 1024;
  int32_t max_message_size = wire::kDefaultMaxMessageSize;
  int32_t max_write_batch = 1000;

  bool standalone() const { return !router && set_name.empty() && hosts.empty(); }
  // Takes writes and primary reads.
  bool writable() const { return primary || router || (standalone() && !secondary); }
};

// A message received, with the buffer its views point into.
struct Incoming {
  std::shared_ptr<const std::string> buffer;
  wire::Message msg;
};

class Cluster;

class Connection {
 public:
  Connection(std::unique_ptr<platform::net::Conn> net, ServerDesc desc)
      : net_(std::move(net)), desc_(std::move(desc)) {}

  const ServerDesc& desc() const { return desc_; }
  void set_desc(ServerDesc d) { desc_ = std::move(d); }
  bool broken() const { return broken_; }
  bool UsesMsg() const { return desc_.max_wire >= 6; }

  base::Error SetTimeout(std::chrono::milliseconds t);
  // Sends body; its request id goes to *request_id. With `reading` (a reply
  // to an earlier request is still to come) the bytes that arrive while the
  // body is written are kept for Receive, so that a server that answers
  // before it reads on cannot leave both sides writing forever.
  base::Error Send(const wire::Body& body, int32_t* request_id, bool reading = false);
  // Reads the reply to request_id.
  std::expected<Incoming, base::Error> Receive(int32_t request_id);
  // Stops a read or write in progress on another thread; the socket stays
  // open until Close (see SessionStop).
  void Shutdown() { net_->Shutdown(); }
  void Close() {
    broken_ = true;
    base::IgnoreError(net_->Close(), "the connection is given up: nothing more is sent or read on it");
  }

 private:
  base::Error Broken(base::Error err);
  class InboxReader;

  std::unique_ptr<platform::net::Conn> net_;
  // Bytes read ahead while sending (see Send), from inbox_pos_ on.
  std::string inbox_;
  size_t inbox_pos_ = 0;
  // One spare reply buffer, handed back by the last holder of a reply. The
  // hand-back goes through a lock, so the next reader of the connection never
  // overwrites bytes another thread may still be reading.
  struct SpareBuffer {
    std::mutex mu;
    std::unique_ptr<std::string> buffer;
  };
  std::shared_ptr<std::string> TakeBuffer();
  std::shared_ptr<SpareBuffer> spare_ = std::make_shared<SpareBuffer>();
  ServerDesc desc_;
  std::optional<std::chrono::milliseconds> timeout_;
  bool broken_ = false;
};

// The credentials, kept only in memory and never put in any text.
struct Credential {
  std::string username;
  std::string password;
  std::string mechanism;
  std::string source;
};

// One server and its idle connections.
class Server {
 public:
  Server(Cluster* cluster, ServerDesc desc) : cluster_(cluster), desc_(std::move(desc)) {}
  const ServerDesc& desc() const { return desc_; }

  // An idle connection or a new one (dialed, handshaken, authenticated).
  std::expected<std::unique_ptr<Connection>, base::Error> Acquire();
  // Returns a connection; a broken one is dropped.
  void Release(std::unique_ptr<Connection> c);
  void AddIdle(std::unique_ptr<Connection> c) { Release(std::move(c)); }

 private:
  Cluster* cluster_;
  ServerDesc desc_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

class Cluster {
 public:
  explicit Cluster(const DialInfo& info);
  ~Cluster();

  // Dials addr, shakes hands and authenticates; *answered tells whether the
  // handshake succeeded.
  std::expected<std::unique_ptr<Connection>, base::Error> Connect(const std::string& addr, bool* answered = nullptr);
  // Finds the servers from the seeds.
  base::Error Discover();
  // The server for a read mode and tag set; "no reachable servers" when none fits.
  std::expected<std::shared_ptr<Server>, base::Error> Select(Mode mode, const bson::D& tags, bool write);

  const std::chrono::milliseconds timeout() const { return timeout_; }

  // Spare bulk buffers, so that batch after batch reuses memory the process
  // already touched instead of faulting in fresh pages.
  std::string TakeBuffer();
  void GiveBuffer(std::string buf);

  // SCRAM salted passwords, keyed by salt and iteration count, so that new
  // connections skip the expensive derivation.
  std::optional<std::string> CachedKey(const std::string& key);
  void CacheKey(const std::string& key, std::string value);

 private:
  base::Error Authenticate(Connection& c);

  std::vector<std::string> seeds_;
  std::chrono::milliseconds timeout_;
  bool direct_;
  std::string set_name_;
  std::string app_name_;
  std::optional<Credential> cred_;
  std::vector<std::shared_ptr<Server>> servers_;  // fixed after Discover
  std::mutex key_mu_;
  std::map<std::string, std::string> keys_;
  std::mutex buf_mu_;
  std::vector<std::string> buffers_;
};

// The stop of one session (see Session::Interrupter): the connections its
// operations hold, so that another thread can shut them down. Thread-safe.
class SessionStop {
 public:
  // Records a connection taken for the session; fails with ErrInterrupted()
  // once the session is stopped.
  base::Error Enter(Connection* c);
  // Forgets it again; true when the session was stopped meanwhile, so the
  // connection may be shut down and must not go back to the pool.
  bool Leave(Connection* c);
  // Shuts down every connection recorded and refuses later ones.
  void Stop();

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<Connection*> live_;
};

struct SessionState {
  std::shared_ptr<Cluster> cluster;
  // Each copy of a session gets its own (Session::Copy).
  std::shared_ptr<SessionStop> stop = std::make_shared<SessionStop>();
  Mode mode = Mode::kPrimary;
  bson::D tags;
  bool bypass = false;
  std::chrono::milliseconds socket_timeout{std::chrono::minutes(1)};
  double prefetch = 0.25;
  std::optional<Safe> safe = Safe{};
  bool closed = false;
};

// A connection taken from a server for one operation; returned on scope exit.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Server> server, std::unique_ptr<Connection> c)
      : server_(std::move(server)), conn_(std::move(c)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&& o) noexcept {
    Return();
    server_ = std::move(o.server_);
    conn_ = std::move(o.conn_);
    stop_ = std::move(o.stop_);
    return *this;
  }
  ~Lease() { Return(); }
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  const std::shared_ptr<Server>& server() const { return server_; }
  // Lets `stop` shut the connection down while the lease holds it; fails
  // when the session is already stopped.
  base::Error Guard(std::shared_ptr<SessionStop> stop);
  void Return() {
    if (conn_ && stop_ && stop_->Leave(conn_.get())) conn_->Close();
    stop_.reset();
    if (conn_ && server_) server_->Release(std::move(conn_));
    conn_.reset();
  }

 private:
  std::shared_ptr<Server> server_;
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<SessionStop> stop_;
};

// Takes a connection for an operation with the session's settings.
std::expected<Lease, base::Error> Take(const SessionState& s, bool write);
std::expected<Lease, base::Error> TakeOn(const SessionState& s, std::shared_ptr<Server> server);

// Options of one command.
struct CommandOptions {
  Mode mode = Mode::kPrimary;  // for $readPreference and the secondary-ok bit
  const bson::D* tags = nullptr;
  const wire::Sequence* sequence = nullptr;  // MSG: a kind-1 section; older: an array in the body
  bool no_reply = false;                     // unacknowledged: MSG more-to-come; older forms send nothing back
  bool reading = false;                      // a reply to an earlier request is still to come (Connection::Send)
};

// Runs cmd on db over c in the connection's form and checks "ok". A failed
// command gives an error with the server's errmsg and a QueryError.
std::expected<RawReply, base::Error> Command(Connection& c, std::string_view db, const bson::D& cmd,
                                             const CommandOptions& opts = {});

std::expected<int32_t, base::Error> SendCommand(Connection& c, std::string_view db, const bson::D& cmd,
                                                const CommandOptions& opts = {});
// Reads the reply to request_id and checks it whole, the documents of a
// cursor batch counting their nesting from themselves; batch_later leaves
// those documents (three levels down) to the cursor, which checks each before
// it hands it out.
std::expected<RawReply, base::Error> ReceiveCommand(Connection& c, int32_t request_id, bool batch_later = false);
// Reads the reply to request_id; a REPLY flagged as a query failure gives
// the server's error.
std::expected<Incoming, base::Error> ReceiveReply(Connection& c, int32_t request_id);

// The error of a reply document whose "ok" is not 1, or none.
base::Error ReplyError(const bson::RawView& doc);

// Encodes a D, M or RawDoc value as a document.
std::expected<std::string, base::Error> EncodeDoc(const bson::Value& v);

// "db.coll" split at the first dot.
std::pair<std::string, std::string> SplitNamespace(std::string_view ns);

// SCRAM-SHA-256 and PLAIN conversations on a fresh connection.
base::Error AuthScramSha256(Connection& c, Cluster& cluster, const Credential& cred);
base::Error AuthPlain(Connection& c, const Credential& cred);

struct CursorState {
  std::shared_ptr<SessionState> session;
  std::shared_ptr<Server> server;
  std::string db, coll;
  int64_t id = 0;
  std::shared_ptr<const void> keep;  // holds the current batch's bytes
  std::vector<std::string_view> docs;
  size_t pos = 0;
  int32_t batch = 0;
  int64_t limit = 0;  // documents still allowed; 0: no limit
  bool limited = false;
  bool legacy = false;  // continue with GET_MORE instead of the getMore command
  Lease pending;        // a prefetch request in flight on this connection
  int32_t pending_id = 0;
  base::Error err;
  bool done = false;
};

// Takes the cursor document of a command reply: firstBatch, id and ns.
base::Error LoadCursorReply(CursorState& s, const RawReply& reply, std::string_view batch_key);

}  // namespace driver
