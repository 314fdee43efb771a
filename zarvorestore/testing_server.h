// An in-memory stand-in for the server, for the restore's unit tests: it keeps
// collections of raw documents, records the commands it is sent, refuses
// duplicate _id values like the server, and can be told to fail.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bson/codec.h"
#include "zarvorestore/server.h"

namespace zarvorestore::testing {

// A duplicate key as the driver reports it: a write error of one document.
inline base::Error DuplicateKey(const std::string& ns) {
  auto detail = std::make_shared<driver::BulkError>();
  // The code 11000 travels in the detail, so a caller can recognise a duplicate without matching
  // the text.
  detail->cases.push_back({-1, 11000, "E11000 duplicate key error collection: " + ns});
  return base::Error::New(detail->cases[0].errmsg, {}, detail);
}

// One server shared by its sessions and inserters, which lock mu around their use of its
// collections and records. It must be owned by a shared_ptr: GetSession calls shared_from_this,
// which throws std::bad_weak_ptr otherwise.
class FakeServer : public Server, public std::enable_shared_from_this<FakeServer> {
 public:
  struct Command {
    std::string db;
    bson::D doc;
  };

  // Settings a test may change before the run.
  bool zarvos = false;
  std::string nodeType = "standalone";
  base::Error isMasterError;
  bool noCreateIndexes = false;  // an old server: "no such cmd: createIndexes"
  base::Error dialError;         // every GetSession fails with it

  std::expected<bool, base::Error> IsZarvos() override {
    if (isMasterError) return std::unexpected(isMasterError);
    return zarvos;
  }
  std::pair<std::string, base::Error> GetNodeType() override {
    if (isMasterError) return {"unknown", isMasterError};
    return {nodeType, {}};
  }
  std::expected<std::unique_ptr<Session>, base::Error> GetSession() override;

  // What the server holds and was sent.
  bool Has(const std::string& ns) {
    std::lock_guard lock(mu);
    return collections.contains(ns);
  }
  // Reading an unknown namespace adds an empty entry for it, because of operator[]; Has then
  // answers true, so ask Has first.
  std::vector<bson::D> Docs(const std::string& ns) {
    std::lock_guard lock(mu);
    std::vector<bson::D> out;
    for (const auto& raw : collections[ns]) out.push_back(*bson::UnmarshalD(raw));
    return out;
  }
  std::vector<Command> Commands(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<Command> out;
    for (const auto& c : commands) {
      // A command's name is the key of its first field, so field order matters in the document.
      if (!c.doc.empty() && c.doc[0].key == name) out.push_back(c);
    }
    return out;
  }
  // Stores the documents without the duplicate check of insertLocked; with no documents it still
  // makes the namespace exist.
  void Create(const std::string& ns, std::vector<bson::D> docs = {}) {
    std::lock_guard lock(mu);
    auto& c = collections[ns];
    for (const auto& d : docs) c.push_back(*bson::Marshal(d));
  }

  // Shared with the sessions.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> collections;
  std::vector<Command> commands;
  std::vector<std::string> drops;
  int listings = 0;
  std::vector<std::optional<WriteSafety>> insertSafeties;  // per bulk sent

  // Inserts one raw document; a duplicate _id fails like the server.
  base::Error insertLocked(const std::string& ns, const std::string& raw) {
    // The caller holds mu, which is not recursive. The _id check decodes the stored documents one
    // by one, so filling a collection costs quadratic time; a document without _id is stored
    // unchecked.
    auto doc = bson::UnmarshalD(raw);
    if (!doc) return doc.error();
    auto& c = collections[ns];
    if (const bson::Value* id = bson::Lookup(*doc, "_id")) {
      for (const auto& other : c) {
        auto od = bson::UnmarshalD(other);
        const bson::Value* oid = od ? bson::Lookup(*od, "_id") : nullptr;
        if (oid && *oid == *id) return DuplicateKey(ns);
      }
    }
    c.push_back(raw);
    return {};
  }
};

// Set by a session's stop (Session::Interrupter): its operations fail.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

class FakeInserter : public Inserter {
 public:
  FakeInserter(std::shared_ptr<FakeServer> s, std::string ns, int batch, bool unordered,
               std::optional<WriteSafety> safety, StopFlag stopped)
      : s_(std::move(s)),
        ns_(std::move(ns)),
        batch_(batch),
        unordered_(unordered),
        safety_(safety),
        stopped_(std::move(stopped)) {}
  base::Error Insert(std::string_view raw) override {
    base::Error err;
    // A full queue is sent before the new document joins it: with batch 2, the third Insert sends
    // the first two, and the third document waits for a later Flush. An error returned here thus
    // concerns earlier documents, while the new one is queued all the same.
    if (static_cast<int>(queued_.size()) >= std::max(batch_, 1)) err = Flush();
    queued_.emplace_back(raw);
    return err;
  }
  base::Error Flush() override {
    if (queued_.empty()) return {};
    // A stopped flush keeps its queue and records no bulk.
    if (stopped_->load()) return driver::ErrInterrupted();
    std::lock_guard lock(s_->mu);
    s_->insertSafeties.push_back(safety_);
    base::Error first;
    for (const auto& raw : queued_) {
      base::Error err = s_->insertLocked(ns_, raw);
      if (err && !first) first = err;
      // With _id values 1, 1, 2, an ordered bulk stores the first and stops at the duplicate,
      // while an unordered one goes on and stores 2 as well; acknowledged, both report the
      // duplicate.
      if (err && !unordered_) break;
    }
    // Documents after the break are discarded too, not retried.
    queued_.clear();
    // Unacknowledged writes report nothing.
    return safety_ ? first : base::Error();
  }

 private:
  std::shared_ptr<FakeServer> s_;
  std::string ns_;
  int batch_;
  bool unordered_;
  std::optional<WriteSafety> safety_;
  StopFlag stopped_;
  std::vector<std::string> queued_;
};

class FakeSession : public Session {
 public:
  explicit FakeSession(std::shared_ptr<FakeServer> s) : s_(std::move(s)) {}
  std::unique_ptr<Session> Copy() override {
    auto c = std::make_unique<FakeSession>(s_);
    // The safety is copied but the stop flag is not: the copy has its own, so stopping one session
    // leaves the other working.
    c->safety_ = safety_;
    return c;
  }
  void SetSafety(std::optional<WriteSafety> safety) override { safety_ = safety; }
  std::function<void()> Interrupter() override {
    // The closure shares ownership of the flag, so it may be called after the session is gone.
    return [stopped = stopped_] { stopped->store(true); };
  }
  std::expected<std::vector<std::string>, base::Error> CollectionNames(std::string_view db) override {
    if (stopped_->load()) return std::unexpected(driver::ErrInterrupted());
    std::lock_guard lock(s_->mu);
    ++s_->listings;
    std::vector<std::string> names;
    // The dot keeps database "shop" from matching "shop2.a"; a collection name may itself hold
    // dots, so "shop.a.b" is listed as "a.b".
    std::string prefix = std::string(db) + ".";
    for (const auto& [ns, docs] : s_->collections) {
      if (ns.starts_with(prefix)) names.push_back(ns.substr(prefix.size()));
    }
    return names;
  }
  base::Error DropCollection(std::string_view db, std::string_view collection) override {
    if (stopped_->load()) return driver::ErrInterrupted();
    std::lock_guard lock(s_->mu);
    std::string ns = std::string(db) + "." + std::string(collection);
    if (!s_->collections.erase(ns)) return base::NewError("ns not found");
    // Only drops that removed something are recorded.
    s_->drops.push_back(ns);
    return {};
  }
  std::expected<bson::D, base::Error> Run(std::string_view db, const bson::D& command) override {
    if (stopped_->load()) return std::unexpected(driver::ErrInterrupted());
    std::lock_guard lock(s_->mu);
    // Recorded before it is answered, so Commands also returns the refused ones; those sent after
    // the stop are missing.
    s_->commands.push_back({std::string(db), command});
    const std::string& name = command.at(0).key;
    // Null when the value is not a string; such a create falls through to the "no such cmd" error.
    const std::string* coll = command.at(0).value.Get<std::string>();
    if (name == "create" && coll) {
      std::string ns = std::string(db) + "." + *coll;
      if (s_->collections.contains(ns)) return std::unexpected(base::NewError("collection already exists"));
      s_->collections[ns];
      return bson::D{{"ok", 1.0}};
    }
    // Accepted without keeping an index: the recorded command is the only trace.
    if (name == "createIndexes" && !s_->noCreateIndexes) return bson::D{{"ok", 1.0}};
    return std::unexpected(base::Errorf("no such cmd: %v", name));
  }
  base::Error Insert(std::string_view db, std::string_view collection, const bson::D& doc) override {
    if (stopped_->load()) return driver::ErrInterrupted();
    std::lock_guard lock(s_->mu);
    return s_->insertLocked(std::string(db) + "." + std::string(collection), *bson::Marshal(doc));
  }
  std::unique_ptr<Inserter> NewInserter(std::string_view db, std::string_view collection, int batch,
                                        bool continueOnError) override {
    // The inserter copies the present safety, so a later SetSafety does not reach it, but shares
    // the stop flag, so a stop does.
    return std::make_unique<FakeInserter>(s_, std::string(db) + "." + std::string(collection), batch, continueOnError,
                                          safety_, stopped_);
  }

 private:
  std::shared_ptr<FakeServer> s_;
  std::optional<WriteSafety> safety_;
  StopFlag stopped_ = std::make_shared<std::atomic<bool>>(false);
};

// Defined here because make_unique needs the complete FakeSession.
inline std::expected<std::unique_ptr<Session>, base::Error> FakeServer::GetSession() {
  if (dialError) return std::unexpected(base::Errorf("error connecting to db server: %v", dialError));
  return std::make_unique<FakeSession>(shared_from_this());
}

}  // namespace zarvorestore::testing
