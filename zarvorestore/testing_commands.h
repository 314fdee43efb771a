// The in-memory server of the restore's unit tests, answering the commands of
// the users-and-roles merge and the oplog replay through a test's handler. A
// handler's failed reply (ok other than 1 or true) reaches the caller as an
// error, as the driver turns one into an error: its errmsg, else its $err,
// else "command failed".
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
        if (*answer) return replyOrError(std::move(**answer));
        return *answer;
      }
    }
    return FakeSession::Run(db, command);
  }

 private:
  static std::expected<bson::D, base::Error> replyOrError(bson::D reply) {
    const bson::Value* ok = bson::Lookup(reply, "ok");
    auto succeeded = [](const bson::Value& v) {
      if (const auto* d = v.Get<double>()) return *d == 1;
      if (const auto* i = v.Get<int32_t>()) return *i == 1;
      if (const auto* l = v.Get<int64_t>()) return *l == 1;
      if (const auto* b = v.Get<bool>()) return *b;
      return false;
    };
    if (ok && succeeded(*ok)) return reply;
    for (const char* field : {"errmsg", "$err"}) {
      const bson::Value* text = bson::Lookup(reply, field);
      if (const std::string* msg = text ? text->Get<std::string>() : nullptr; msg && !msg->empty()) {
        return std::unexpected(base::NewError(*msg));
      }
    }
    return std::unexpected(base::NewError("command failed"));
  }

  std::shared_ptr<CommandServer> s_;
};

inline std::expected<std::unique_ptr<Session>, base::Error> CommandServer::GetSession() {
  if (dialError) return std::unexpected(base::Errorf("error connecting to db server: %v", dialError));
  return std::make_unique<CommandSession>(std::static_pointer_cast<CommandServer>(shared_from_this()));
}

}  // namespace zarvorestore::testing
