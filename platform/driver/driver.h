// The database driver: sessions over one shared, thread-safe connection pool,
// server discovery and selection, commands, queries and cursors, bulk
// inserts of raw documents, and authentication.
//
// A Session is a handle with its own settings; Copy() gives another handle
// sharing the pool. Operations on one Session handle are not meant to run on
// several threads at once; copies may be used on as many threads as needed.
//
// The message form follows each server's wire version: MSG from version 6,
// QUERY-carried commands below that, and the legacy QUERY, GET_MORE and
// INSERT operations where a server lacks find (4) or write commands (2).
//
// Errors: a failed server command gives an error whose text is the server's
// errmsg, carrying a QueryError; a connection the server closes gives EOF
// (base::ErrEOF()). A write that ran reports what the server refused of it
// with a BulkError (its documents) or a WriteConcernError; any other error of
// a write (a connection that could not be made or was lost, a command refused
// as a whole, a reply that cannot be read) means that the batch did not run,
// or that its outcome is unknown.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/bson/raw.h"
#include "platform/bson/value.h"

namespace driver {

inline constexpr uint16_t kDefaultPort = 27017;

struct DialInfo {
  std::vector<std::string> addrs{};      // "host" or "host:port"; the port defaults to 27017
  std::chrono::milliseconds timeout{0};  // per seed and per new connection; zero: the system's wait
  bool direct = false;                   // use the first reachable seed whatever its role
  std::string replica_set_name{};
  std::string username{};
  std::string password{};
  std::string mechanism{};  // empty: SCRAM-SHA-256 when a user name is given
  std::string source{};     // authentication database; empty: "admin"
  std::string service{};
  std::string service_host{};
  std::string app_name{};  // sent in the handshake
};

enum class Mode { kPrimary, kPrimaryPreferred, kSecondary, kSecondaryPreferred, kNearest };
// "primary", "primaryPreferred", ...
std::string_view ModeName(Mode mode);

// Write safety. w applies when wmode is empty. A session without Safe sends
// unacknowledged writes.
struct Safe {
  int w = 0;
  std::string wmode{};
  int wtimeout = 0;  // milliseconds
  bool fsync = false;
  bool j = false;
  bool operator==(const Safe&) const = default;
};

// A command the server failed: its errmsg (also the error text) and code.
struct QueryError : base::ErrorDetail {
  int32_t code = 0;
  std::string message;
};

// A write the server applied without meeting the write concern (a reply's
// writeConcernError): its errmsg and code. Also a QueryError.
struct WriteConcernError : QueryError {};

// The write errors of an insert or bulk insert: documents the server refused
// one by one in a batch it ran.
struct BulkErrorCase {
  int64_t index = -1;  // position in the bulk; -1 when unknown
  int32_t code = 0;
  // The server's message; "unknown write error (code N)" when it gave none.
  std::string errmsg;
};
struct BulkError : base::ErrorDetail {
  std::vector<BulkErrorCase> cases;
};

// "operation interrupted": the session was stopped (Session::Interrupter).
const base::Error& ErrInterrupted();

// "not found": a find-one that matched nothing.
const base::Error& ErrNotFound();

struct BuildInfo {
  std::string version;
  std::vector<int> version_array;
};

// A reply document with the buffer it lives in.
struct RawReply {
  std::shared_ptr<const std::string> buffer;
  bson::RawView doc;
};

class Session;
class Collection;
class Database;
struct SessionState;
struct CursorState;

// Documents read from the server, batch by batch.
class Cursor {
 public:
  Cursor();
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();  // closes

  // The next document as raw bytes in the reply buffer, valid until the next
  // call; nullopt at the end or after an error (see Err).
  std::optional<std::string_view> NextRaw();
  // The next document decoded; false at the end or after an error.
  bool Next(bson::D& out);
  base::Error Err() const;
  // Ends the cursor, telling the server when it still holds one; returns Err().
  base::Error Close();

  // For the driver itself.
  explicit Cursor(std::unique_ptr<CursorState> s);

 private:
  std::unique_ptr<CursorState> s_;
};

class Query {
 public:
  // Field specifications: "a", "+a" ascending, "-a" descending ("-$natural").
  Query& Sort(std::vector<std::string> fields);
  Query& Skip(int n);
  Query& Limit(int n);
  Query& Batch(int n);
  Query& Snapshot();
  Query& LogReplay();  // the oplog-replay flag
  Query& Select(bson::Value projection);

  Cursor Iter();
  // The first document, or ErrNotFound().
  std::expected<bson::RawDoc, base::Error> OneRaw();
  std::expected<bson::D, base::Error> One();

 private:
  friend class Collection;
  std::shared_ptr<SessionState> session_;
  std::string db_, coll_;
  bson::Value filter_;
  bson::Value projection_;
  std::vector<std::string> sort_;
  int skip_ = 0, limit_ = 0, batch_ = 0;
  bool snapshot_ = false, oplog_replay_ = false;
};

// Inserts queued and sent together. Documents are copied into one buffer
// when queued, or borrowed from the caller's, and written to the socket from
// there.
//
// Write errors carry the document's index among every document this bulk
// has queued since it was made (for a bulk run once: its position in the run).
class Bulk {
 public:
  Bulk();
  Bulk(Bulk&&) noexcept;
  Bulk& operator=(Bulk&&) noexcept;
  // A reply still outstanding from Send is not waited for: its connection is
  // closed instead. Call Flush to learn the outcome.
  ~Bulk();

  void Unordered();
  // Queues one raw document (its bytes are copied).
  void Insert(std::string_view raw);
  // Queues the documents lying back to back in `docs` without copying them:
  // their bytes go to the socket as they are, so they must stay unchanged
  // until the Run or Send that sends them returns (never longer: both return
  // only once every byte is written). A stretch that is not a whole document
  // (a length that does not fit) is queued as one document, which is then
  // refused as its own write error like any malformed document.
  void InsertBorrowed(std::string_view docs);
  size_t size() const { return docs_.size(); }
  // Sends everything queued, split by the server's batch limits, and reads
  // every reply, a reply a Send left outstanding too. Ordered: stops at the
  // first failing document; unordered: tries all and reports every failure.
  // The queue is emptied whatever the outcome.
  base::Error Run();
  // Sends everything queued like Run. An unordered bulk with an acknowledged
  // write concern on a server with write commands keeps one reply
  // outstanding: each batch is written before the previous batch's reply is
  // read, and Send returns once its last batch is written, so the server
  // works on that batch while the caller prepares the next. That last reply
  // is read by the next Send, Run or Flush, whose result then carries its
  // write errors and connection failure (each reported once). Otherwise
  // (ordered, unacknowledged, older servers) Send is Run.
  base::Error Send();
  // Reads the reply Send left outstanding, if any, and reports it.
  base::Error Flush();

 private:
  friend class Collection;
  struct InFlight;
  base::Error Transmit(bool wait);

  std::shared_ptr<SessionState> session_;
  std::string db_, coll_;
  bool ordered_ = true;
  std::string buf_;  // the copied documents
  // Each queued document: borrowed (data set) or at offset `off` in buf_,
  // which may still move while documents are queued.
  struct Doc {
    const char* data = nullptr;
    size_t off = 0;
    size_t len = 0;
  };
  std::vector<Doc> docs_;
  int64_t sent_ = 0;                     // documents queued and sent before the current queue
  std::unique_ptr<InFlight> in_flight_;  // the connection with a reply outstanding
};

// A collection of a database on a session.
class Collection {
 public:
  const std::string& Database() const { return db_; }
  const std::string& Name() const { return coll_; }
  std::string FullName() const { return db_ + "." + coll_; }

  // filter: a D, M or RawDoc (a Null value: every document).
  Query Find(bson::Value filter = bson::D{});
  std::expected<int64_t, base::Error> Count(bson::Value filter = bson::D{});
  base::Error Insert(std::string_view raw);
  base::Error Insert(const bson::D& doc);
  Bulk NewBulk();
  // Removes every matching document; returns how many.
  std::expected<int64_t, base::Error> RemoveAll(bson::Value filter);
  base::Error DropCollection();
  // The server's repair cursor over the collection.
  Cursor Repair();
  // A cursor that yields first_batch and then continues cursor id on this
  // collection (the namespace a listing command named).
  Cursor NewCursor(std::vector<bson::RawDoc> first_batch, int64_t id);
  // The database this collection belongs to, on the same session.
  driver::Database DB() const;

 private:
  friend class Session;
  friend class Database;
  std::shared_ptr<SessionState> session_;
  std::string db_, coll_;
};

// A database of a session: commands on it and its collections. Shares the
// session's settings and, like the session handle, is not meant for several
// threads at once.
class Database {
 public:
  // The name; a database asked for with an empty name is "test".
  const std::string& Name() const { return name_; }
  Collection C(std::string_view coll) const;
  // The session this database is on: a handle sharing its state, so that
  // closing it closes the session for every holder.
  Session GetSession() const;
  // Runs cmd on this database, as Session::Run and Session::RunRaw do.
  std::expected<bson::D, base::Error> Run(const bson::D& cmd) const;
  std::expected<RawReply, base::Error> RunRaw(const bson::D& cmd) const;

 private:
  friend class Session;
  friend class Collection;
  std::shared_ptr<SessionState> session_;
  std::string name_;
};

class Session {
 public:
  Session() = default;  // not usable until assigned from Dial or Copy
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  ~Session();

  // Another session with the same settings, sharing the connection pool.
  Session Copy() const;
  // Ends this handle; the pool lives on while other sessions do.
  void Close();
  // A stop for this session that any thread may call: the connections that
  // its operations and cursors hold are shut down, so reads and writes
  // blocked on them return with an error, and every later operation fails
  // with ErrInterrupted(). Copies made from the session are not affected.
  std::function<void()> Interrupter() const;

  void SetMode(Mode mode);
  Mode GetMode() const;
  // Server selection by one tag set (empty: none).
  void SelectServers(bson::D tags);
  void SetBypassDocumentValidation(bool bypass);
  // Bounds each socket operation; zero means none.
  void SetSocketTimeout(std::chrono::milliseconds timeout);
  // Fraction of a batch after which the next one is requested; 1.0 asks for
  // it as soon as a batch arrives.
  void SetPrefetch(double fraction);
  void SetSafe(std::optional<Safe> safe);
  std::optional<Safe> GetSafe() const;

  Collection C(std::string_view db, std::string_view coll) const;
  Database DB(std::string_view db) const;

  // Runs cmd (its first key names the command) on db.
  std::expected<bson::D, base::Error> Run(std::string_view db, const bson::D& cmd);
  std::expected<RawReply, base::Error> RunRaw(std::string_view db, const bson::D& cmd);
  std::expected<std::vector<std::string>, base::Error> DatabaseNames();
  std::expected<std::vector<std::string>, base::Error> CollectionNames(std::string_view db);
  std::expected<BuildInfo, base::Error> GetBuildInfo();

 private:
  friend std::expected<Session, base::Error> Dial(const DialInfo& info);
  friend class Database;
  explicit Session(std::shared_ptr<SessionState> s) : s_(std::move(s)) {}
  SessionState& state() const;
  std::shared_ptr<SessionState> s_;
};

// Finds the servers and returns a session on them (read mode primary). Fails
// with "no reachable servers" when no seed answers (with a replica-set name:
// no member of that set); later operations fail the same way when no server
// fits their read mode. A SCRAM-SHA-256 password that SASLprep refuses fails
// with "the password cannot be used with SCRAM-SHA-256: SASLprep: ..." before
// any connection is made.
std::expected<Session, base::Error> Dial(const DialInfo& info);

}  // namespace driver
