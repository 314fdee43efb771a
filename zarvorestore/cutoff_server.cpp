/*
 * Wraps a server so that each session it opens registers its interrupter with the run's
 * StopSignal. GetSession wraps the inner session and Copy wraps the inner copy, so sessions and
 * their copies all share one signal. The other calls are forwarded unchanged, without looking at
 * the signal: a cut-off acts through the inner session's interrupter.
 */
#include "zarvorestore/cutoff_server.h"

namespace zarvorestore {

namespace {

// A session whose stop is registered with the run's signal while it lives.
class cutOffSession : public Session {
 public:
  // By the time registration_ is set, both parameters have been moved from, so its initializer
  // reads in_ and stop_, which must stay declared before it.
  cutOffSession(std::unique_ptr<Session> in, std::shared_ptr<StopSignal> stop)
      : in_(std::move(in)), stop_(std::move(stop)), registration_(stop_->OnCutOff(in_->Interrupter())) {}

  // The copy gets a registration of its own; the bare inner copy would not be registered here.
  std::unique_ptr<Session> Copy() override { return std::make_unique<cutOffSession>(in_->Copy(), stop_); }
  void SetSafety(std::optional<WriteSafety> safety) override { in_->SetSafety(std::move(safety)); }
  std::function<void()> Interrupter() override { return in_->Interrupter(); }
  std::expected<std::vector<std::string>, base::Error> CollectionNames(std::string_view db) override {
    return in_->CollectionNames(db);
  }
  base::Error DropCollection(std::string_view db, std::string_view collection) override {
    return in_->DropCollection(db, collection);
  }
  std::expected<bson::D, base::Error> Run(std::string_view db, const bson::D& command) override {
    return in_->Run(db, command);
  }
  base::Error Insert(std::string_view db, std::string_view collection, const bson::D& doc) override {
    return in_->Insert(db, collection, doc);
  }
  std::unique_ptr<Inserter> NewInserter(std::string_view db, std::string_view collection, int batch,
                                        bool continueOnError) override {
    return in_->NewInserter(db, collection, batch, continueOnError);
  }

 private:
  const std::unique_ptr<Session> in_;
  const std::shared_ptr<StopSignal> stop_;
  // Declared last so that it is destroyed first, while the inner session and the signal still
  // exist.
  const StopSignal::Registration registration_;
};

class cutOffServer : public Server {
 public:
  cutOffServer(Server& in, std::shared_ptr<StopSignal> stop) : in_(in), stop_(std::move(stop)) {}
  std::expected<bool, base::Error> IsZarvos() override { return in_.IsZarvos(); }
  std::pair<std::string, base::Error> GetNodeType() override { return in_.GetNodeType(); }
  // A failed open passes its error on and registers nothing.
  std::expected<std::unique_ptr<Session>, base::Error> GetSession() override {
    auto s = in_.GetSession();
    if (!s) return std::unexpected(s.error());
    return std::make_unique<cutOffSession>(std::move(*s), stop_);
  }

 private:
  Server& in_;
  const std::shared_ptr<StopSignal> stop_;
};

}  // namespace

std::unique_ptr<Server> NewCutOffServer(Server& server, std::shared_ptr<StopSignal> stop) {
  return std::make_unique<cutOffServer>(server, std::move(stop));
}

}  // namespace zarvorestore
