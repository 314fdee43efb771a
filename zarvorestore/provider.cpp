/*
 * Adapts the database driver to the Server, Session and Inserter interfaces that the restore works
 * with. NewServer wraps a configured session provider, the server hands out sessions, and a
 * session hands out inserters for one collection each. The wrappers add no retries or error texts
 * of their own, so driver errors reach the restore unchanged.
 */
#include "zarvorestore/provider.h"

#include "common/db/bulk_inserter.h"
#include "common/db/session_provider.h"

namespace zarvorestore {

namespace {

// With continueOnError the last InsertBatch leaves a reply unread, so its outcome is known only
// after a further call on the same inserter.
class providerInserter : public Inserter {
 public:
  providerInserter(driver::Collection c, int batch, bool continueOnError)
      : bulk_(std::move(c), batch, continueOnError) {}
  base::Error Insert(std::string_view raw) override { return bulk_.InsertRaw(raw); }
  base::Error Flush() override { return bulk_.Flush(); }
  // The batch's bytes go to the socket as they are, never copied; with
  // continueOnError the reply is read by the next call, while the server
  // works on this batch.
  base::Error InsertBatch(std::string_view docs) override { return bulk_.InsertBorrowed(docs); }

 private:
  common::db::BufferedBulkInserter bulk_;
};

// Owns its driver session. Databases and collections are named per call, so one session can serve
// several of them.
class providerSession : public Session {
 public:
  explicit providerSession(driver::Session s) : s_(std::move(s)) {}
  // The copy is a wrapper of its own around a copied driver session, owned by the caller.
  std::unique_ptr<Session> Copy() override { return std::make_unique<providerSession>(s_.Copy()); }
  void SetSafety(std::optional<WriteSafety> safety) override { s_.SetSafe(std::move(safety)); }
  std::function<void()> Interrupter() override { return s_.Interrupter(); }
  std::expected<std::vector<std::string>, base::Error> CollectionNames(std::string_view db) override {
    return s_.CollectionNames(db);
  }
  base::Error DropCollection(std::string_view db, std::string_view collection) override {
    return s_.C(db, collection).DropCollection();
  }
  std::expected<bson::D, base::Error> Run(std::string_view db, const bson::D& command) override {
    return s_.Run(db, command);
  }
  base::Error Insert(std::string_view db, std::string_view collection, const bson::D& doc) override {
    return s_.C(db, collection).Insert(doc);
  }
  std::unique_ptr<Inserter> NewInserter(std::string_view db, std::string_view collection, int batch,
                                        bool continueOnError) override {
    // Each call builds a new bulk inserter, so batches and pending replies are never shared
    // between two inserters.
    return std::make_unique<providerInserter>(s_.C(db, collection), batch, continueOnError);
  }

 private:
  driver::Session s_;
};

class providerServer : public Server {
 public:
  explicit providerServer(std::unique_ptr<common::db::SessionProvider> p) : p_(std::move(p)) {}
  std::expected<bool, base::Error> IsZarvos() override { return p_->IsZarvos(); }
  std::pair<std::string, base::Error> GetNodeType() override { return p_->GetNodeType(); }
  std::expected<std::unique_ptr<Session>, base::Error> GetSession() override {
    // Every call asks the provider again and moves the result into a fresh wrapper; no session is
    // cached here.
    auto s = p_->GetSession();
    if (!s) return std::unexpected(s.error());
    return std::make_unique<providerSession>(std::move(*s));
  }

 private:
  std::unique_ptr<common::db::SessionProvider> p_;
};

}  // namespace

std::expected<std::unique_ptr<Server>, base::Error> NewServer(common::options::ToolOptions& opts,
                                                              bool bypassDocumentValidation) {
  // Failures here concern building the provider. As no connection is made yet, an unreachable
  // server shows up only in later calls.
  auto provider = common::db::NewSessionProvider(opts);
  if (!provider) return std::unexpected(provider.error());
  (*provider)->SetBypassDocumentValidation(bypassDocumentValidation);
  (*provider)->SetFlags(common::db::SessionNoSocketTimeout);
  // The provider is configured before it is wrapped, because the Server interface offers no way to
  // reach these settings afterwards.
  return std::make_unique<providerServer>(std::move(*provider));
}

}  // namespace zarvorestore
