// The in-memory server of the restore's unit tests, answering the commands of
// the users-and-roles merge and the oplog replay through a test's handler.
#pragma once

#include <functional>
#include <optional>

#include "zarvorestore/testing_server.h"

namespace zarvorestore::testing {

class CommandServer : public FakeServer {
 public:
  // Answers a command, or nothing to leave it to the in-memory server.
  using Handler = std::function<std::optional<std::expected<bson::D, base::Error>>(
      CommandServer& server, const std::string& db, const bson::D& command)>;
  Handler handler;

  std::expected<std::unique_ptr<Session>, base::Error> GetSession() override;

  // Documents of a collection; the caller holds mu (inside a handler).
  std::vector<bson::D> DocsLocked(const std::string& ns) {
    std::vector<bson::D> out;
    for (const auto& raw : collections[ns]) out.push_back(*bson::UnmarshalD(raw));
    return out;
  }
};

class CommandSession : public FakeSession {
 public:
  explicit CommandSession(std::shared_ptr<CommandServer> s) : FakeSession(s), s_(std::move(s)) {}
  std::unique_ptr<Session> Copy() override { return std::make_unique<CommandSession>(s_); }
  std::expected<bson::D, base::Error> Run(std::string_view db, const bson::D& command) override {
    if (s_->handler) {
      std::lock_guard lock(s_->mu);
      auto answer = s_->handler(*s_, std::string(db), command);
      if (answer) {
        s_->commands.push_back({std::string(db), command});
        return *answer;
      }
    }
    return FakeSession::Run(db, command);
  }

 private:
  std::shared_ptr<CommandServer> s_;
};

inline std::expected<std::unique_ptr<Session>, base::Error> CommandServer::GetSession() {
  if (dialError) return std::unexpected(base::Errorf("error connecting to db server: %v", dialError));
  return std::make_unique<CommandSession>(std::static_pointer_cast<CommandServer>(shared_from_this()));
}

}  // namespace zarvorestore::testing
