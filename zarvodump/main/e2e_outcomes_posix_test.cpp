// End-to-end tests of the built zarvodump's outcomes against stand-in
// servers: the oplog capture and its failures, what it writes for old auth
// schemas and empty databases, interrupts, and names it refuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "zarvodump/main/testing_tool.h"

namespace zarvodump {
namespace {

namespace fs = std::filesystem;
using testing::Docs;
using testing::Files;
using testing::Names;
using testing::Program;
using testing::ReadFile;
using testing::Server;
using testing::TempDir;
using testing::With;

const std::string kDump = ZARVODUMP_BINARY;

TEST(Oplog, NotAMasterAndOverflow) {
  TempDir dir;
  {
    Server notMaster({"--not-master"});
    ASSERT_TRUE(notMaster.ok());
    Program p(kDump, {"--port", notMaster.Port(), "--oplog"}, dir.Path());
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Err().substr(p.Err().rfind('\t') + 1), "Failed: not connected to master\n");
  }
  {
    Server rs({"--replSet", "rs0", "--enable-test-commands"});
    ASSERT_TRUE(rs.ok());
    for (int i = 0; i < 20; ++i) rs.Insert("d", "c", {{"_id", i}});
    // While the collection is copied, the oplog is trimmed to its newest
    // entry after two writes: the start point is gone.
    rs.Command("admin", {{"setTestFault", "hook"},
                         {"command", "find"},
                         {"ns", "d.c"},
                         {"ops", bson::A{bson::D{{"op", "i"}, {"ns", "d.c"}, {"o", bson::D{{"_id", 100}}}},
                                         bson::D{{"op", "i"}, {"ns", "d.c"}, {"o", bson::D{{"_id", 101}}}}}},
                         {"keepOplog", 1}});
    Program p(kDump, {"--port", rs.Port(), "--oplog"}, dir.Path());
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_TRUE(
        p.Logged("Failed: oplog overflow: zarvodump was unable to capture all new oplog entries during execution"))
        << p.Err();
    EXPECT_FALSE(fs::exists(dir.Path("dump/oplog.bson")));
  }
}

TEST(Oplog, AnEntryLargerThanARestoreReadsFailsNamingIt) {
  Server rs({"--replSet", "rs0"});
  ASSERT_TRUE(rs.ok());
  // The oplog entry of an insert holds the document and its own fields: a
  // document just under the limit gives an entry over it.
  rs.Insert("d", "big", {{"_id", 1}, {"pad", std::string(16 * 1024 * 1024 - 64, 'x')}});
  TempDir dir;
  Program p(kDump, {"--port", rs.Port(), "-d", "local", "-c", "oplog.rs"}, dir.Path());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(p.Logged("in local.oplog.rs is larger than the 16777216 bytes a restore accepts")) << p.Err();
  EXPECT_FALSE(p.Logged("done dumping"));
}

TEST(Outcomes, AuthVersionsQuietOplogsAndEmptyDatabases) {
  struct Case {
    std::vector<std::string> serverArgs;
    bool versionDocument;  // admin.system.version holds a document
    std::vector<std::string> args;
    int status;
    std::string line;  // the last log line, without its time
  };
  const Case cases[] = {
      {{"--no-auth-schema-version"},
       true,
       {"-d", "d", "--dumpDbUsersAndRoles"},
       1,
       "Failed: backing up users and roles is only supported for deployments with auth schema versions >= 3, "
       "found: 1"},
      {{},
       false,
       {"-d", "d", "--dumpDbUsersAndRoles"},
       1,
       "Failed: error getting auth schema version for dumpDbUsersAndRoles: found no auth version"},
      {{"--replSet", "rs0"},
       false,
       {"--oplog", "--excludeCollection", "x", "-d", "d"},
       1,
       "Failed: bad option: --oplog mode only supported on full dumps"},
      // Nothing written during the dump: an empty oplog file.
      {{"--replSet", "rs0"}, false, {"--oplog"}, 0, "\tdumped 0 oplog entries"},
      {{}, false, {"-d", "empty", "-vv"}, 0, "finishing dump"},
  };
  for (const auto& c : cases) {
    Server server(c.serverArgs);
    ASSERT_TRUE(server.ok());
    if (c.versionDocument) server.Insert("admin", "system.version", {{"_id", "authSchema"}, {"currentVersion", 1}});
    TempDir dir;
    Program p(kDump, With({"--port", server.Port()}, c.args), dir.Path());
    EXPECT_EQ(p.Wait(), c.status) << c.line;
    std::string err = p.Err();
    std::string last = err.substr(0, err.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(last.substr(last.find('\t') + 1), c.line) << err;
  }
}

TEST(Interrupts, DuringTheCollectionsEndsWith4AndBeforeWith2) {
  {
    Server server({"--load-sample", "30", "--enable-test-commands"});
    ASSERT_TRUE(server.ok());
    server.Command("admin", {{"setTestFault", "hook"}, {"command", "getMore"}, {"block", true}});
    TempDir dir;
    Program p(kDump, {"--port", server.Port(), "-d", "sample", "-c", "sizes", "-vv"}, dir.Path());
    ASSERT_TRUE(p.WaitForLog("will listen for SIGTERM, SIGINT and SIGHUP"));
    ASSERT_TRUE(p.WaitForLog("writing sample.sizes to"));
    p.Signal(SIGINT);
    ASSERT_TRUE(p.WaitForLog("signal received; shutting down zarvodump"));
    server.Command("admin", {{"setTestFault", "release"}});
    EXPECT_EQ(p.Wait(), 4) << p.Err();
    EXPECT_TRUE(p.Logged("Failed: received termination signal")) << p.Err();
    // The file ends after the last whole document.
    Docs(ReadFile(dir.Path("dump/sample/sizes.bson")));
  }
  {
    Server server({"--load-sample", "3", "--enable-test-commands"});
    ASSERT_TRUE(server.ok());
    server.Command("admin", {{"setTestFault", "hook"}, {"command", "listIndexes"}, {"block", true}});
    TempDir dir;
    Program p(kDump, {"--port", server.Port(), "-d", "sample", "-vvv"}, dir.Path());
    ASSERT_TRUE(p.WaitForLog("reading indexes for"));
    p.Signal(SIGHUP);
    EXPECT_EQ(p.Wait(), 2) << p.Err();
    EXPECT_FALSE(p.Logged("Failed"));
    server.Command("admin", {{"setTestFault", "release"}});
  }
}

TEST(Names, UnsafeNamesAreRefusedBeforeAnyFileIsWritten) {
  struct Case {
    std::string db, collection;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"d", "a/b", {"-d", "d"}, "\"d.a/b\" contains a path separator '/' and can't be dumped to the filesystem"},
      {"d", "a\\b", {"-d", "d"}, "\"d.a\\b\" contains a path separator '\\' and can't be dumped to the filesystem"},
      {"d", "..", {"-d", "d"}, "\"d...\" can't be dumped to the filesystem: the name \"..\" is a relative path step"},
      {"d", ".", {"-d", "d"}, "\"d..\" can't be dumped to the filesystem: the name \".\" is a relative path step"},
      {"..", "c", {}, "\"...c\" can't be dumped to the filesystem: the name \"..\" is a relative path step"},
      {"d", "a:b", {"-d", "d"}, "the name \"a:b\" holds the character ':'"},
      {"d", "a?b", {"-d", "d"}, "the name \"a?b\" holds the character '?'"},
      {"d", "con", {"-d", "d"}, "the name \"con\" is reserved for a device on Windows"},
      {"d", "NUL.x", {"-d", "d"}, "the name \"NUL.x\" is reserved for a device on Windows"},
      {"d", "tab\there", {"-d", "d"}, "holds the control character"},
      {"db.", "c", {}, "the name \"db.\" ends with a dot or a blank"},
      {"..",
       "c",
       {"-d", "..", "--dumpDbUsersAndRoles", "--excludeCollection", "c"},
       "the name \"..\" is a relative path step"},
  };
  for (const auto& c : cases) {
    Server server({"--user", "admin/root:pw"});  // an auth-schema version for --dumpDbUsersAndRoles
    ASSERT_TRUE(server.ok());
    server.Insert(c.db, c.collection, {{"_id", 1}});
    server.Insert("other", "fine", {{"_id", 1}});
    TempDir dir;
    Program p(kDump, With({"--port", server.Port()}, c.args), dir.Path());
    EXPECT_EQ(p.Wait(), 1) << c.message << p.Err();
    EXPECT_TRUE(p.Logged(c.message)) << p.Err();
    EXPECT_FALSE(fs::exists(dir.Path("dump"))) << c.message;
    EXPECT_TRUE(fs::is_empty(dir.Path())) << c.message;
  }
}

// The names Windows keeps for devices, in any letter case and with or
// without an extension, and names that Windows takes for one once every
// character is mapped to upper case, ASCII beside non-ASCII. Each case is a
// fresh server holding only its namespaces; an empty message is a dump that
// succeeds.
TEST(Names, WindowsDeviceNamesAndUpperCaseCollisions) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> namespaces;
    std::vector<std::string> messages;
  };
  auto device = [](const std::string& name) {
    return std::vector<std::string>{"the name \"" + name + "\" is reserved for a device on Windows"};
  };
  const Case cases[] = {
      {{{"d", "COM0"}}, device("COM0")},
      {{{"d", "lpt0.txt"}}, device("lpt0.txt")},
      {{{"d", "COM\u00b9"}}, device("COM\u00b9")},
      {{{"d", "com\u00b2.log"}}, device("com\u00b2.log")},
      {{{"d", "Lpt\u00b3"}}, device("Lpt\u00b3")},
      {{{"d", "LPT\u00b9.x"}}, device("LPT\u00b9.x")},
      // A collection with "$" in its name is never dumped; a database can be.
      {{{"CONIN$", "c"}}, device("CONIN$")},
      {{{"conout$", "c"}}, device("conout$")},
      {{{"d", "\u0131x"}, {"d", "IX"}}, {"differ only in letter case", "\"d.IX\"", "\"d.\u0131x\""}},
      {{{"d", "SX"}, {"d", "\u017fx"}}, {"differ only in letter case", "\"d.SX\"", "\"d.\u017fx\""}},
      {{{"\u0131db", "c"}, {"IDB", "c"}}, {"databases", "differ only in letter case"}},
      // Windows keeps these apart: the Kelvin sign is upper case already, and
      // sharp s has no one-character upper case.
      {{{"d", "k"}, {"d", "\u212a"}, {"d", "\u00df"}, {"d", "\u1e9e"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.namespaces[0].first + "." + c.namespaces[0].second);
    Server server;
    ASSERT_TRUE(server.ok());
    for (const auto& [db, collection] : c.namespaces) server.Insert(db, collection, {{"_id", 1}});
    TempDir dir;
    Program p(kDump, {"--port", server.Port()}, dir.Path());
    if (c.messages.empty()) {
      EXPECT_EQ(p.Wait(), 0) << p.Err();
      EXPECT_EQ(Files(dir.Path("dump/d")).size(), 2 * c.namespaces.size()) << p.Err();
      continue;
    }
    EXPECT_EQ(p.Wait(), 1) << p.Err();
    for (const auto& m : c.messages) EXPECT_TRUE(p.Logged(m)) << m << "\n" << p.Err();
    EXPECT_TRUE(fs::is_empty(dir.Path())) << p.Err();
  }
}

TEST(Names, CollectionsDifferingOnlyInCaseAreRefused) {
  Server server;
  ASSERT_TRUE(server.ok());
  server.Insert("d", "Items", {{"_id", 1}});
  server.Insert("d", "items", {{"_id", 2}});
  TempDir dir;
  Program p(kDump, {"--port", server.Port(), "-d", "d"}, dir.Path());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(p.Logged("collections \"d.Items\" and \"d.items\" differ only in letter case")) << p.Err();
  EXPECT_FALSE(fs::exists(dir.Path("dump")));
  // Each one alone is fine, and the same names go to standard output.
  Program one(kDump, {"--port", server.Port(), "-d", "d", "-c", "Items"}, dir.Path());
  EXPECT_EQ(one.Wait(), 0) << one.Err();
}

}  // namespace
}  // namespace zarvodump
