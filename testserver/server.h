// The stand-in database server's command layer: every command the tools and
// the driver send, answered from the in-memory engine the way a server of the
// configured age answers it. The network layer (listener.h) turns messages
// into calls of this class; tests may also call it directly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/bson/value.h"
#include "testserver/cursor_reply.h"
#include "testserver/engine.h"
#include "testserver/matcher.h"

namespace testserver {

struct User {
  std::string db = "admin";
  std::string name;
  std::string password;
  std::string salt{};  // the SCRAM salt; empty: a random one
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 27017;
  std::string repl_set{};               // --replSet: a replica-set member with an oplog
  bool router = false;                  // --router: answers as a sharding router
  bool not_master = false;              // --not-master: isMaster answers ismaster false; writes are refused
  int wire_version = 6;                 // --wire-version: the newest wire version spoken
  int64_t oplog_time = 0;               // --oplog-time: seconds of the first oplog timestamp; 0: now
  bool no_auth_schema_version = false;  // getParameter knows no authSchemaVersion
  bool no_repair_iterator = false;      // repairCursor is refused by the storage engine
  bool auth = false;                    // --auth: commands need an authenticated user
  std::vector<User> users{};            // --user
  bool test_commands = false;           // --enable-test-commands: fault injection
  bool sink = false;                    // --sink: inserted documents are counted, not kept
  int64_t sample_size = 0;              // --load-sample: documents per sample collection
};

struct ScramConversation;

// One client connection's state.
struct Session {
  Session();
  ~Session();
  int64_t id = 0;
  std::set<std::string> users;  // authenticated, as "db.name"
  std::unique_ptr<ScramConversation> scram;
  // What getLastError reports: the last legacy write's outcome.
  std::optional<CommandError> last_error;
  int64_t last_n = 0;
  // The current insert's documents when they came as a document sequence:
  // views into the message, inserted without an intermediate copy.
  const std::vector<std::string_view>* sequence_documents = nullptr;
  // What holds those documents' bytes, when the caller lets the server keep
  // them in place; set by the server when it kept any (the caller must not
  // write those bytes again).
  std::shared_ptr<const void> sequence_owner;
  bool sequence_kept = false;
  // Set by the network layer around a MSG command: a cursor reply then
  // leaves its batch in cursor_batch, borrowing the stored documents, for
  // the network layer to write without copying them; the command's reply
  // document is then to be ignored.
  bool borrow_batches = false;
  std::optional<CursorBatch> cursor_batch;
};

// A batch of a legacy query or get-more.
struct LegacyReply {
  int32_t flags = 0;
  int64_t cursor_id = 0;
  int32_t starting_from = 0;
  std::vector<DocPtr> documents;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();

  const Options& options() const { return options_; }
  // "host:port" as members name themselves; set once the port is known.
  void SetAddress(std::string address);

  // Runs one command (the body of a MSG with its document sequences merged in,
  // or a legacy command) on db. Document values of the command may be moved
  // from. The reply always has "ok".
  bson::D RunCommand(Session& session, const std::string& db, bson::D& cmd);
  // The same for a MSG: its document sequences join the body as arrays of
  // the same name (an insert's "documents" are read in place).
  // owner, when given, holds the documents' bytes and lets the server keep
  // inserted documents where they are: session.sequence_kept then says
  // whether it did.
  struct Sequence {
    std::string_view identifier;
    const std::vector<std::string_view>* documents;
    std::shared_ptr<const void> owner;
  };
  bson::D RunCommand(Session& session, const std::string& db, bson::D& cmd, const std::vector<Sequence>& sequences);

  // Legacy message kinds. ns is "db.coll".
  LegacyReply Query(Session& session, std::string_view ns, int32_t flags, int32_t skip, int32_t to_return,
                    const bson::D& query);
  LegacyReply GetMore(Session& session, std::string_view ns, int32_t to_return, int64_t cursor_id);
  void KillCursors(const std::vector<int64_t>& ids);
  // OP_INSERT: no reply; the outcome is kept for getLastError. The
  // documents are views into the message, read only during the call.
  void LegacyInsert(Session& session, std::string_view ns, bool continue_on_error,
                    std::span<const std::string_view> documents);

  // Fault injection, consulted by the network layer before each operation:
  // false means the connection is to be closed instead of answered. Sleeps
  // for the configured reply delay.
  bool BeforeOperation();

  // Lets every command held by a blocking test hook go on, and makes later
  // blocking hooks pass without waiting (for shutting down).
  void ReleaseBlocked();

  // Fills the sample data set (databases, collections with options, a
  // validator, indexes, documents of every kind, users and roles).
  void LoadSample(int64_t docs_per_collection);

  int64_t NextSessionId() { return next_session_++; }

  // The number of documents taken by a --sink server.
  int64_t sunk() const { return sunk_.load(); }

 private:
  struct Cursor {
    std::string ns;
    std::vector<DocPtr> docs;
    size_t pos = 0;
    int64_t remaining = -1;  // documents still allowed by a limit; -1: no limit
  };

  using Handler = bson::D (Server::*)(Session&, const std::string& db, bson::D& cmd);
  struct CommandInfo {
    Handler handler;
    int min_wire;
    bool without_auth;
    bool test_only;
    bool write = false;  // refused by a server that is not master
  };
  static const std::vector<std::pair<std::string, CommandInfo>>& Commands();

  bson::D IsMaster(Session&, const std::string& db, bson::D& cmd);
  bson::D Hello(Session&, const std::string& db, bson::D& cmd);
  bson::D BuildInfo(Session&, const std::string& db, bson::D& cmd);
  bson::D Ping(Session&, const std::string& db, bson::D& cmd);
  bson::D GetParameter(Session&, const std::string& db, bson::D& cmd);
  bson::D ListDatabases(Session&, const std::string& db, bson::D& cmd);
  bson::D ListCollections(Session&, const std::string& db, bson::D& cmd);
  bson::D ListIndexes(Session&, const std::string& db, bson::D& cmd);
  bson::D Find(Session&, const std::string& db, bson::D& cmd);
  bson::D GetMoreCmd(Session&, const std::string& db, bson::D& cmd);
  bson::D KillCursorsCmd(Session&, const std::string& db, bson::D& cmd);
  bson::D Count(Session&, const std::string& db, bson::D& cmd);
  bson::D RepairCursor(Session&, const std::string& db, bson::D& cmd);
  bson::D Insert(Session&, const std::string& db, bson::D& cmd);
  bson::D Delete(Session&, const std::string& db, bson::D& cmd);
  bson::D Create(Session&, const std::string& db, bson::D& cmd);
  bson::D CreateIndexes(Session&, const std::string& db, bson::D& cmd);
  bson::D Drop(Session&, const std::string& db, bson::D& cmd);
  bson::D DropDatabase(Session&, const std::string& db, bson::D& cmd);
  bson::D ApplyOps(Session&, const std::string& db, bson::D& cmd);
  bson::D MergeAuthz(Session&, const std::string& db, bson::D& cmd);
  bson::D GetLastError(Session&, const std::string& db, bson::D& cmd);
  bson::D SaslStart(Session&, const std::string& db, bson::D& cmd);
  bson::D SaslContinue(Session&, const std::string& db, bson::D& cmd);
  bson::D SetTestFault(Session&, const std::string& db, bson::D& cmd);
  bson::D GetCommandLog(Session&, const std::string& db, bson::D& cmd);
  bson::D GetTestHooks(Session&, const std::string& db, bson::D& cmd);

  // Applies one oplog-style entry {op, ns, o[, o2, b]} as applyOps does.
  // Caller holds mu_.
  std::optional<CommandError> ApplyEntry(const bson::D& entry);
  // What the test faults do to a run of command (getMore and find also for
  // the legacy messages) on namespace ns: fires the hooks that match (which
  // may change data, trim the oplog or block until released) and answers
  // the error a hook or failCommand asks for, if any. Takes mu_ and
  // fault_mu_ itself: the caller holds neither. Only with test commands
  // enabled (there are no faults otherwise).
  std::optional<CommandError> Intercept(const std::string& command, const std::string& ns);
  // Adds a command to the command log (with test commands enabled).
  void LogCommand(const std::string& db, const bson::D& cmd, const Session* session, const char* legacy);
  // Removes the oldest oplog entries, keeping the newest keep. Caller holds mu_.
  void TrimOplog(size_t keep);
  // The namespace of cursor id, if it is open.
  std::optional<std::string> CursorNs(int64_t id);

  bson::D Error(const CommandError& err) const;
  bson::D Error(int code, std::string msg, std::string code_name) const;
  // Builds a cursor reply with the first batch; keeps the rest as a cursor.
  bson::D CursorReply(Session& session, std::string ns, std::vector<DocPtr> docs, int64_t batch_size, bool single_batch,
                      int64_t limit);
  // A reply of one batch of cursor id: the reply document, or the batch
  // itself in session.cursor_batch when the session borrows batches.
  static bson::D CursorResult(Session& session, int64_t id, std::string ns, const char* batch_name,
                              std::vector<DocPtr> docs);
  // Takes the next batch of a cursor: at most n documents (0: no count
  // limit) and at most 16 MiB.
  std::vector<DocPtr> TakeBatch(Cursor& c, int64_t n);
  int64_t NewCursorId();
  // The legacy catalogue collections of servers before listCollections.
  std::optional<std::vector<DocPtr>> Catalogue(const std::string& db, const std::string& coll);
  void CreateUser(const User& user);
  const bson::D* FindUser(const std::string& db, const std::string& name, bson::D& scratch);
  bool Authorized(const Session& s) const { return !options_.auth || !s.users.empty(); }
  // What every insert is refused for before any data is looked at: bytes
  // that are not one well-formed document, or no collection name. Touches
  // nothing shared.
  static std::optional<CommandError> CheckInsert(const std::string& db, const std::string& coll, std::string_view raw);
  // Checks and inserts one document (a --sink server counts it in sunk_).
  // Caller holds mu_ unless the server sinks.
  std::optional<CommandError> InsertOne(const std::string& db, const std::string& coll, std::string_view raw,
                                        bool bypass);

  Options options_;
  std::string address_;
  std::mutex mu_;  // guards engine_ and the cursors; a --sink server's inserts never take it
  Engine engine_;
  std::unordered_map<int64_t, Cursor> cursors_;
  std::atomic<int64_t> sunk_{0};
  std::atomic<int64_t> next_session_{1};

  // Fault injection.
  std::mutex fault_mu_;  // guards everything below but the command log
  struct FailCommand {
    std::string errmsg;
    int code = 0;
    int64_t times = -1;  // -1: every time
  };
  std::unordered_map<std::string, FailCommand> fail_commands_;
  int64_t close_after_ = -1;  // operations until a connection is closed; -1: never
  int64_t delay_ms_ = 0;
  // The command log has a lock of its own: every command is logged, and
  // connections should not wait on the fault settings for it.
  std::mutex log_mu_;
  std::vector<bson::D> command_log_;  // guarded by log_mu_
  // Test hooks: one-shot actions before a given run of a command.
  struct Hook {
    std::string command;
    std::string ns;           // empty: any namespace
    int64_t after = 0;        // matching runs still to let pass
    bson::A ops;              // entries to apply, as applyOps does
    int64_t keep_oplog = -1;  // >= 0: oplog entries to keep, the newest
    bool block = false;       // wait for a release
    std::optional<CommandError> fail;
    uint64_t id = 0;
    bool fired = false;  // claimed by a run
    bool acted = false;  // its entries applied (and blocking, when it blocks)
    std::string error;   // the first entry that failed to apply
  };
  uint64_t next_hook_id_ = 1;
  std::vector<Hook> hooks_;
  int64_t blocked_ = 0;              // commands waiting in a blocking hook
  uint64_t release_count_ = 0;       // bumped by each release
  bool never_block_ = false;         // set by ReleaseBlocked
  std::condition_variable hook_cv_;  // with fault_mu_: releases, blocks and fired hooks

  friend struct Session;
};

// The ratio of the server's first reply: documents per first batch when no
// batch size is asked for.
inline constexpr int64_t kDefaultFirstBatch = 101;
inline constexpr size_t kMaxBatchBytes = 16 * 1024 * 1024;

}  // namespace testserver
