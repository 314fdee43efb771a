#include <gtest/gtest.h>

#include "zarvorestore/testing_commands.h"
#include "zarvorestore/testing_run.h"
#include "zarvorestore/users_roles.h"

namespace zarvorestore {
namespace {

using testing::BSONBytes;
using testing::CommandServer;
using testing::LogCapture;
using testing::TempDir;
using testing::TestRun;

TEST(ValidateAuthVersions, Table) {
  struct Case {
    int dump, server;
    std::string err;   // empty: success
    std::string line;  // a log line of the success
  };
  const std::string upgrade = "; finish the upgrade or roll it back";
  for (const Case& c : std::vector<Case>{
           {2, 5, "cannot restore users and roles from a dump file with auth version 2" + upgrade, ""},
           {4, 4, "cannot restore users and roles from a dump file with auth version 4" + upgrade, ""},
           {5, 2, "cannot restore users and roles to a server with auth version 2" + upgrade, ""},
           {1, 4, "cannot restore users and roles to a server with auth version 4" + upgrade, ""},
           {3, 5, "", "restoring users and roles of auth version 3 to a server of auth version 5"},
           {5, 5, "", "restoring users and roles of auth version 5 to a server of auth version 5"},
           {3, 3, "", "restoring users and roles of auth version 3 to a server of auth version 3"},
           {1, 1, "", "restoring users and roles of auth version 1 to a server of auth version 1"},
           {1, 5, "cannot restore users of auth version 1 to a server of auth version 5", ""},
           {5, 3, "cannot restore users of auth version 5 to a server of auth version 3", ""},
           {1, 3, "", "users and roles will have to be updated with the authSchemaUpgrade command"},
           {3, 1, "cannot restore users and roles dump file >= auth version 3 to a server of auth version 1", ""},
           {5, 1, "cannot restore users and roles dump file >= auth version 3 to a server of auth version 1", ""},
           {6, 5, "invalid auth pair: dump=6, server=5", ""},
           {0, 3, "invalid auth pair: dump=0, server=3", ""},
       }) {
    LogCapture log;
    base::Error err = ValidateAuthVersions({c.dump, c.server});
    EXPECT_EQ(err.Text(), c.err) << c.dump << "/" << c.server;
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Has(c.line)) << c.dump << "/" << c.server << "\n" << log.Text();
    }
  }
}

bson::D User(std::string name, std::string db = "admin") {
  return {{"_id", db + "." + name}, {"user", name}, {"db", db}};
}
bson::D Role(std::string name, std::string db = "admin") {
  return {{"_id", db + "." + name}, {"role", name}, {"db", db}};
}

// A server that reports an auth-schema version and records each merge with
// what the admin collections held at that moment.
struct AuthServer {
  std::shared_ptr<CommandServer> server = std::make_shared<CommandServer>();
  int version = 5;
  bson::D mergeReply{{"ok", 1.0}};
  struct Merge {
    bson::D command;
    std::map<std::string, std::vector<bson::D>> temps;  // by collection name
  };
  std::vector<Merge> merges;

  void Install() {
    server->handler = [this](CommandServer& s, const std::string& db,
                             const bson::D& cmd) -> std::optional<std::expected<bson::D, base::Error>> {
      const std::string& name = cmd.at(0).key;
      if (name == "getParameter") return bson::D{{"authSchemaVersion", version}, {"ok", 1.0}};
      if (name != "_mergeAuthzCollections") return std::nullopt;
      EXPECT_EQ(db, "admin");
      Merge m{cmd, {}};
      for (const auto& [ns, docs] : s.collections) {
        if (ns.starts_with("admin.")) m.temps[ns.substr(6)] = s.DocsLocked(ns);
      }
      merges.push_back(m);
      return mergeReply;
    };
  }
};

bson::D Version(bson::Value v) { return {{"_id", "authSchema"}, {"currentVersion", std::move(v)}}; }

TEST(DumpAuthVersion, FromTheVersionFileOrAssumed) {
  struct Case {
    std::string name;
    std::optional<std::string> versionFile;  // bytes of admin/system.version.bson
    bool dbUsersAndRoles;
    int server;
    std::string err;
    int dump;
    std::vector<std::string> lines;
  };
  const std::string incompatible =
      "the users and roles collections in the dump have an incompatible auth version with target server: ";
  for (const Case& c : std::vector<Case>{
           {"no file",
            std::nullopt,
            false,
            1,
            "",
            1,
            {"no system.version bson file found in dump",
             "assuming users in the dump directory are from <= 2.4 (auth version 1)"}},
           {"no file, server 5",
            std::nullopt,
            false,
            5,
            incompatible + "cannot restore users of auth version 1 to a server of auth version 5",
            1,
            {}},
           {"no file of the database",
            std::nullopt,
            true,
            5,
            "",
            3,
            {"no system.version bson file found in 'x' database dump",
             "warning: assuming users and roles collections are of auth version 3",
             "if users are from an earlier version of ZarvoDB, they may not restore properly"}},
           {"int32", BSONBytes({Version(5)}), false, 5, "", 5, {}},
           {"after another document",
            BSONBytes({bson::D{{"_id", "featureCompatibilityVersion"}}, Version(3)}),
            false,
            5,
            "",
            3,
            {"system.version document is not an authSchema featureCompatibilityVersion"}},
           {"int64",
            BSONBytes({Version(int64_t{5})}),
            false,
            5,
            "error getting auth version from dump: can't unmarshal system.version curentVersion as an int",
            0,
            {}},
           {"double",
            BSONBytes({Version(5.0)}),
            false,
            5,
            "error getting auth version from dump: can't unmarshal system.version curentVersion as an int",
            0,
            {}},
           {"no authSchema",
            BSONBytes({bson::D{{"_id", "a"}}, bson::D{{"_id", 2}}}),
            false,
            5,
            "error getting auth version from dump: system.version bson file does not have authSchema document",
            0,
            {"system.version document is not an authSchema a", "system.version document is not an authSchema 2"}},
       }) {
    TempDir dir;
    std::vector<std::string> args;
    if (c.dbUsersAndRoles) {
      dir.Write("dump/x/$admin.system.users.bson", BSONBytes({User("u", "x")}));
      if (c.versionFile) dir.Write("dump/x/$admin.system.version.bson", *c.versionFile);
      args = {"--db", "x", "--restoreDbUsersAndRoles", "--dir=" + dir.Path("dump/x")};
    } else {
      dir.Write("dump/admin/system.users.bson", BSONBytes({User("u")}));
      if (c.versionFile) dir.Write("dump/admin/system.version.bson", *c.versionFile);
      args = {"--dir=" + dir.Path("dump")};
    }
    AuthServer s;
    TestRun run(args, s.server);
    s.version = c.server;
    s.Install();
    LogCapture log;
    base::Error err = run.restore.Restore();
    EXPECT_EQ(err.Text(), c.err) << c.name;
    if (c.err.empty() || c.err.starts_with(incompatible)) {
      EXPECT_EQ(run.restore.AuthVersions().Dump, c.dump) << c.name;
    }
    for (const auto& line : c.lines) EXPECT_TRUE(log.Has(line)) << c.name << ": " << line << "\n" << log.Text();
    // A failed check comes before any collection is written.
    if (!c.err.empty()) {
      EXPECT_TRUE(s.merges.empty() && run.server->collections.empty()) << c.name;
    }
  }
}

TEST(DumpAuthVersion, ServerWithoutAuthSchemaVersionsIsVersionOne) {
  TempDir dir;
  dir.Write("dump/admin/system.users.bson", BSONBytes({User("u")}));
  AuthServer s;
  TestRun run({"--dir=" + dir.Path("dump")}, s.server);
  s.Install();
  s.server->handler = [inner = s.server->handler](
                          CommandServer& srv, const std::string& db,
                          const bson::D& cmd) -> std::optional<std::expected<bson::D, base::Error>> {
    if (cmd.at(0).key == "getParameter") return std::unexpected(base::NewError("no option found to get"));
    return inner(srv, db, cmd);
  };
  ASSERT_FALSE(run.restore.Restore());
  EXPECT_EQ(run.restore.AuthVersions().Server, 1);
  EXPECT_EQ(s.merges.size(), 1u);
}

std::string VersionFile(int v) { return BSONBytes({Version(v)}); }

TEST(RestoreUsersOrRoles, MergesThroughTemporaryCollections) {
  struct Case {
    std::vector<std::string> args;
    std::string nodeType;
    bool drop;
    bson::Value w;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "standalone", false, bson::Value(1)},  // "majority" becomes w 1 on a standalone server
           {{"--drop"}, "replset", true, bson::Value("majority")},
           {{"--writeConcern", "0"}, "replset", false, bson::Value(0)},
           {{"--writeConcern", "2"}, "replset", false, bson::Value(2)},
       }) {
    TempDir dir;
    dir.Write("dump/admin/system.users.bson", BSONBytes({User("alice"), User("bob", "test")}));
    dir.Write("dump/admin/system.roles.bson", BSONBytes({Role("reader")}));
    dir.Write("dump/admin/system.version.bson", VersionFile(5));
    dir.Write("dump/test/a.bson", BSONBytes(testing::Docs(2)));
    auto args = c.args;
    args.push_back("--dir=" + dir.Path("dump"));
    AuthServer s;
    TestRun run(args, s.server);
    s.server->nodeType = c.nodeType;
    s.Install();
    LogCapture log;
    ASSERT_FALSE(run.restore.Restore());
    ASSERT_EQ(s.merges.size(), 1u);
    EXPECT_EQ(s.merges[0].command, (bson::D{{"_mergeAuthzCollections", 1},
                                            {"tempUsersCollection", "admin.tempusers"},
                                            {"tempRolesCollection", "admin.temproles"},
                                            {"drop", c.drop},
                                            {"writeConcern", bson::D{{"w", c.w}}},
                                            {"db", ""}}));
    EXPECT_EQ(s.merges[0].temps["tempusers"], (std::vector<bson::D>{User("alice"), User("bob", "test")}));
    EXPECT_EQ(s.merges[0].temps["temproles"], (std::vector<bson::D>{Role("reader")}));
    // Gone afterwards, roles dropped first; the admin collections themselves
    // were never written directly.
    EXPECT_EQ(run.server->drops, (std::vector<std::string>{"admin.temproles", "admin.tempusers"}));
    EXPECT_FALSE(run.server->Has("admin.system.users"));
    EXPECT_FALSE(run.server->Has("admin.system.roles"));
    EXPECT_TRUE(log.Has("restoring users from " + dir.Path("dump/admin/system.users.bson")));
    EXPECT_TRUE(log.Has("restoring roles from " + dir.Path("dump/admin/system.roles.bson")));
    EXPECT_EQ(run.server->Docs("test.a").size(), 2u);
  }
}

TEST(RestoreUsersOrRoles, DatabaseUsersAndRolesAndOtherTemporaryNames) {
  TempDir dir;
  dir.Write("dump/x/$admin.system.users.bson", BSONBytes({User("u", "x")}));
  dir.Write("dump/x/$admin.system.roles.bson", BSONBytes({Role("r", "x")}));
  dir.Write("dump/x/$admin.system.version.bson", VersionFile(3));
  dir.Write("dump/x/a.bson", BSONBytes(testing::Docs(1)));
  AuthServer s;
  TestRun run({"--db", "x", "--restoreDbUsersAndRoles", "--tempUsersColl", "tu", "--tempRolesColl", "tr",
               "--dir=" + dir.Path("dump/x")},
              s.server);
  s.Install();
  ASSERT_FALSE(run.restore.Restore());
  ASSERT_EQ(s.merges.size(), 1u);
  EXPECT_EQ(*bson::Lookup(s.merges[0].command, "tempUsersCollection"), bson::Value("admin.tu"));
  EXPECT_EQ(*bson::Lookup(s.merges[0].command, "tempRolesCollection"), bson::Value("admin.tr"));
  EXPECT_EQ(*bson::Lookup(s.merges[0].command, "db"), bson::Value("x"));
  EXPECT_EQ(s.merges[0].temps["tu"], (std::vector<bson::D>{User("u", "x")}));
  EXPECT_EQ(run.server->drops, (std::vector<std::string>{"admin.tr", "admin.tu"}));
  EXPECT_EQ(run.server->Docs("x.a").size(), 1u);
}

TEST(RestoreUsersOrRoles, OtherDatabaseWithoutTheOptionLeavesUsersAlone) {
  TempDir dir;
  dir.Write("dump/x/$admin.system.users.bson", BSONBytes({User("u", "x")}));
  dir.Write("dump/x/a.bson", BSONBytes(testing::Docs(1)));
  AuthServer s;
  TestRun run({"--db", "x", "--dir=" + dir.Path("dump/x")}, s.server);
  s.Install();
  ASSERT_FALSE(run.restore.Restore());
  EXPECT_TRUE(s.merges.empty());
  EXPECT_TRUE(run.server->Commands("getParameter").empty());
}

TEST(RestoreUsersOrRoles, EmptyFilesAreSkippedByTheirContentNotTheirSize) {
  struct Case {
    std::string name;
    bool gzip;
    bool usersEmpty, rolesEmpty;
  };
  for (const Case& c : std::vector<Case>{
           {"plain, users empty", false, true, false},
           // An empty compressed file still has bytes on disk.
           {"gzip, users empty", true, true, false},
           {"gzip, both empty", true, true, true},
           {"plain, both empty", false, true, true},
       }) {
    TempDir dir;
    auto write = [&](const std::string& name, const std::string& bytes) {
      dir.Write("dump/admin/" + name + (c.gzip ? ".bson.gz" : ".bson"), c.gzip ? testing::Gzip(bytes) : bytes);
    };
    write("system.users", c.usersEmpty ? "" : BSONBytes({User("u")}));
    write("system.roles", c.rolesEmpty ? "" : BSONBytes({Role("r")}));
    write("system.version", VersionFile(5));
    std::vector<std::string> args = {"--drop", "--dir=" + dir.Path("dump")};
    if (c.gzip) args.push_back("--gzip");
    AuthServer s;
    TestRun run(args, s.server);
    s.Install();
    LogCapture log;
    ASSERT_FALSE(run.restore.Restore()) << c.name;
    std::string ext = c.gzip ? ".bson.gz" : ".bson";
    EXPECT_TRUE(
        log.Has("users file '" + dir.Path("dump/admin/system.users" + ext) + "' is empty; skipping users restoration"))
        << c.name << "\n"
        << log.Text();
    EXPECT_FALSE(log.Has("restoring users from")) << c.name;
    if (c.rolesEmpty) {
      EXPECT_TRUE(log.Has("roles file '" + dir.Path("dump/admin/system.roles" + ext) +
                          "' is empty; skipping roles restoration"))
          << c.name;
      EXPECT_TRUE(s.merges.empty()) << c.name;
      EXPECT_TRUE(run.server->drops.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(s.merges.size(), 1u) << c.name;
    EXPECT_EQ(bson::Lookup(s.merges[0].command, "tempUsersCollection"), nullptr) << c.name;
    EXPECT_EQ(*bson::Lookup(s.merges[0].command, "tempRolesCollection"), bson::Value("admin.temproles")) << c.name;
    EXPECT_EQ(run.server->drops, std::vector<std::string>{"admin.temproles"}) << c.name;
  }
}

TEST(RestoreUsersOrRoles, LeftoverTemporaryCollectionIsDroppedFirst) {
  TempDir dir;
  dir.Write("dump/admin/system.users.bson", BSONBytes({User("new")}));
  dir.Write("dump/admin/system.version.bson", VersionFile(5));
  AuthServer s;
  TestRun run({"--dir=" + dir.Path("dump")}, s.server);
  s.Install();
  run.server->Create("admin.tempusers", {User("stale")});
  LogCapture log;
  ASSERT_FALSE(run.restore.Restore());
  EXPECT_TRUE(log.Has("dropping preexisting temporary collection admin.tempusers"));
  ASSERT_EQ(s.merges.size(), 1u);
  EXPECT_EQ(s.merges[0].temps["tempusers"], std::vector<bson::D>{User("new")});
  EXPECT_EQ(bson::Lookup(s.merges[0].command, "tempRolesCollection"), nullptr);
  EXPECT_EQ(run.server->drops, (std::vector<std::string>{"admin.tempusers", "admin.tempusers"}));
  EXPECT_FALSE(run.server->Has("admin.tempusers"));
}

TEST(RestoreUsersOrRoles, FailedMergeStillDropsTheTemporaryCollections) {
  TempDir dir;
  dir.Write("dump/admin/system.users.bson", BSONBytes({User("u")}));
  dir.Write("dump/admin/system.roles.bson", BSONBytes({Role("r")}));
  dir.Write("dump/admin/system.version.bson", VersionFile(5));
  AuthServer s;
  TestRun run({"--dir=" + dir.Path("dump")}, s.server);
  s.mergeReply = bson::D{{"ok", 0}, {"errmsg", "merge refused"}};
  s.Install();
  base::Error err = run.restore.Restore();
  EXPECT_EQ(err.Text(), "restore error: error running merge command: merge refused");
  EXPECT_EQ(run.server->drops, (std::vector<std::string>{"admin.temproles", "admin.tempusers"}));
}

TEST(RestoreUsersOrRoles, DifferentDatabasesAreRefusedBeforeAnythingIsLoaded) {
  TempDir dir;
  AuthServer s;
  TestRun run({"--dir=" + dir.Path()}, s.server);
  s.Install();
  auto intent = [&](std::string db, std::string c) {
    auto i = std::make_shared<common::intents::Intent>(testing::NewIntent(db, c));
    i->Location = dir.Write(db + "/" + c + ".bson", BSONBytes({User("u")}));
    return i;
  };
  Settings settings = run.Checked();
  CollectionCommands commands(*s.server, false);
  int loads = 0;
  UsersAndRoles users(settings, *s.server, commands, [&](const std::string&, std::shared_ptr<common::intents::file>) {
    ++loads;
    return base::Error();
  });
  base::Error err = users.RestoreUsersOrRoles(intent("x", "$admin.system.users"), intent("y", "$admin.system.roles"));
  EXPECT_EQ(err.Text(), "can't restore users and roles to different databases, x and y");
  EXPECT_EQ(loads, 0);
  EXPECT_TRUE(run.server->commands.empty());
  EXPECT_TRUE(run.server->collections.empty());
  EXPECT_FALSE(users.RestoreUsersOrRoles(nullptr, nullptr));
  EXPECT_EQ(loads, 0);
  EXPECT_TRUE(run.server->commands.empty());
}

}  // namespace
}  // namespace zarvorestore
