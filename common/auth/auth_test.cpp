/*
 * Runs GetAuthVersion against a scripted command runner, without a server. A test fills in reply
 * or err, makes the call, and then checks the returned version or error, or the command and
 * database name that the runner recorded. Failures reported by the server and failures of the
 * connection take separate paths through the runner, so both can be told apart from a bad version
 * value.
 */
#include "common/auth/auth.h"

#include <gtest/gtest.h>

namespace common::auth {
namespace {

// Answers Run with a fixed reply or error and records the command. Like the
// driver, it fails a reply whose "ok" is not 1 with the reply's errmsg.
class ScriptedRunner : public db::CommandRunner {
 public:
  bson::D reply;
  // When set, it wins over reply, which is then not looked at.
  base::Error err;  // a failure before any reply (the connection's)
  bson::D command;
  std::string db;

  // The result is written only on success, so after a failure the caller's document is as it was
  // before the call.
  base::Error Run(const bson::D& cmd, bson::D& result, std::string_view on) override {
    command = cmd;
    db = on;
    if (err) return err;
    if (!ReplyOk()) {
      const bson::Value* msg = bson::Lookup(reply, "errmsg");
      const std::string* text = msg ? msg->Get<std::string>() : nullptr;
      return base::NewError(text ? *text : "command failed");
    }
    result = reply;
    return {};
  }
  // Accepts 1 as a double or either integer width, or a true boolean. A reply without "ok" counts
  // as failed, so a test that expects success must put it in.
  bool ReplyOk() const {
    const bson::Value* ok = bson::Lookup(reply, "ok");
    if (!ok) return false;
    if (const auto* d = ok->Get<double>()) return *d == 1;
    if (const auto* i = ok->Get<int32_t>()) return *i == 1;
    if (const auto* l = ok->Get<int64_t>()) return *l == 1;
    if (const auto* b = ok->Get<bool>()) return *b;
    return false;
  }
  // GetAuthVersion needs Run alone; this and the remaining overrides answer with an error so that
  // a stray call shows up.
  std::expected<std::vector<std::string>, base::Error> CollectionNames(std::string_view) override {
    return std::unexpected(base::NewError("unexpected call"));
  }
  std::expected<std::vector<std::string>, base::Error> DatabaseNames() override {
    return std::unexpected(base::NewError("unexpected call"));
  }
  base::Error FindOne(std::string_view, std::string_view, int, const bson::Value&, const std::vector<std::string>&,
                      bson::D&, int) override {
    return base::NewError("unexpected call");
  }
  base::Error Remove(std::string_view, std::string_view, const bson::Value&) override {
    return base::NewError("unexpected call");
  }
};

TEST(GetAuthVersion, SendsGetParameterToAdmin) {
  ScriptedRunner r;
  r.reply = {{"authSchemaVersion", 5}, {"ok", 1.0}};
  auto v = GetAuthVersion(r);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, 5);
  EXPECT_EQ(r.db, "admin");
  EXPECT_EQ(r.command, (bson::D{{"getParameter", 1}, {"authSchemaVersion", 1}}));
}

TEST(GetAuthVersion, ServersWithoutVersionsHaveVersion1) {
  // The last two texts show that "no such cmd" is matched as a prefix, with or without a command
  // name after it.
  for (const char* text : {"no option found to get", "no such cmd: getParameter", "no such cmd"}) {
    ScriptedRunner r;
    r.reply = {{"ok", 0.0}, {"errmsg", text}};
    auto v = GetAuthVersion(r);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*v, 1) << text;
  }
}

TEST(GetAuthVersion, OtherErrorsPassUnchanged) {
  // The second text begins with an exempt message but goes on with " it", so it must not be taken
  // for version 1.
  for (const char* text : {"not authorized on admin to execute command", "no option found to get it"}) {
    ScriptedRunner r;
    r.reply = {{"ok", 0.0}, {"errmsg", text}};
    auto v = GetAuthVersion(r);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().Text(), text);
  }
  ScriptedRunner r;
  // With err set the runner fails before it looks at the empty reply.
  r.err = base::NewError("EOF");
  auto v = GetAuthVersion(r);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().SameAs(r.err));
}

TEST(GetAuthVersion, VersionMustBeA32BitInteger) {
  struct Case {
    bson::D reply;
    const char* error;
  };
  // The double, the int64 and the string are all printed as 5, so the message does not tell which
  // kind arrived. The last case has no version field at all and prints <nil>; its "ok" is an
  // int32.
  const Case cases[] = {
      {{{"authSchemaVersion", 5.0}, {"ok", 1.0}}, "getParameter command returned non-numeric result: 5"},
      {{{"authSchemaVersion", int64_t{5}}, {"ok", 1.0}}, "getParameter command returned non-numeric result: 5"},
      {{{"authSchemaVersion", "5"}, {"ok", 1.0}}, "getParameter command returned non-numeric result: 5"},
      {{{"ok", 1}}, "getParameter command returned non-numeric result: <nil>"},
  };
  for (const auto& c : cases) {
    ScriptedRunner r;
    r.reply = c.reply;
    auto v = GetAuthVersion(r);
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace common::auth
