// End-to-end tests of the users-and-roles merge and the oplog replay: the
// built zarvorestore against the stand-in server, with what the server then
// holds read back through the driver.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/driver/driver.h"
#include "testserver/harness.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::BSONBytes;
using testing::TempDir;

// The _id joins database and name, as in "shop.bob", so Ids sorts by database first and the
// expected lists must follow that order.
bson::D User(std::string name, std::string db = "admin") {
  return {{"_id", db + "." + name}, {"user", name}, {"db", db}, {"roles", bson::A{}}};
}
bson::D Role(std::string name, std::string db = "admin") {
  return {{"_id", db + "." + name}, {"role", name}, {"db", db}, {"privileges", bson::A{}}, {"roles", bson::A{}}};
}
// A dump's version file holds this one document; leaving the file out is how a test gets a dump of
// version 1.
std::string VersionFile(int v) { return BSONBytes({bson::D{{"_id", "authSchema"}, {"currentVersion", v}}}); }

// Each test gets a new fixture, hence an empty directory. StartServer must come before RunTool and
// the helpers that read or insert, since they dereference server_ and session_; RunTool replaces
// log_, so Logged sees the latest run.
class UsersAndOplog : public ::testing::Test {
 protected:
  void StartServer(const std::vector<std::string>& args = {}) {
    // The old server object goes before the next is started, so a loop that calls this begins each
    // round on a new process.
    server_.reset();
    auto s = testserver::Process::Start(args);
    ASSERT_TRUE(s) << s.error().Text();
    server_.emplace(std::move(*s));
    driver::DialInfo info;
    info.addrs = {server_->Address()};
    info.timeout = std::chrono::seconds(5);
    info.direct = true;
    auto session = driver::Dial(info);
    ASSERT_TRUE(session) << session.error().Text();
    session_.emplace(std::move(*session));
  }

  // Runs the tool in the test's directory to its end; its log is kept.
  int RunTool(std::vector<std::string> args) {
    args.insert(args.begin(), {"--host", "127.0.0.1", "--port", std::to_string(server_->Port())});
    std::string logPath = dir_.Path("tool.log");
    pid_t pid = fork();
    // The child leaves by _exit on failure: returning would run the fixture's destructors in the
    // child too and remove the directory the parent still uses. Status 127 marks a failed setup or
    // exec.
    if (pid == 0) {
      // Standard input is /dev/null, so the tool cannot wait for a terminal; only standard error
      // is captured, and log_ holds nothing else.
      int in = open("/dev/null", O_RDONLY);
      int err = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Changing to the test's directory makes "dump" and other relative targets resolve there;
      // the binary's path must still be valid after that.
      if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0 || chdir(dir_.Path().c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(ZARVORESTORE_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(ZARVORESTORE_BINARY, argv.data());
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    std::ostringstream text;
    text << std::ifstream(logPath).rdbuf();
    log_ = text.str();
    // A tool killed by a signal gives 128 plus its number, as shells do: signal 9 gives 137, which
    // cannot be mistaken for the expected 0 or 1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  bool Logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  std::vector<bson::D> Find(const std::string& db, const std::string& c) {
    // Sorting by _id makes the result comparable with a literal list, whatever order the merge or
    // replay wrote in.
    auto cursor = session_->C(db, c).Find().Sort({"_id"}).Iter();
    std::vector<bson::D> out;
    bson::D d;
    while (cursor.Next(d)) out.push_back(std::move(d));
    // Next also returns false on an error, so a cut listing is told from a complete one only here.
    EXPECT_FALSE(cursor.Err()) << cursor.Err().Text();
    return out;
  }
  std::vector<std::string> Ids(const std::string& db, const std::string& c) {
    std::vector<std::string> ids;
    // The _id must be present and a string; the number ids of testing::Docs would give a null
    // pointer here.
    for (const auto& d : Find(db, c)) ids.push_back(*bson::Lookup(d, "_id")->Get<std::string>());
    return ids;
  }
  std::vector<std::string> Collections(const std::string& db) {
    auto names = session_->CollectionNames(db);
    EXPECT_TRUE(names) << names.error().Text();
    return names ? *names : std::vector<std::string>{};
  }
  void Insert(const std::string& db, const std::string& c, const std::vector<bson::D>& docs) {
    for (const auto& d : docs) ASSERT_FALSE(session_->C(db, c).Insert(d));
  }
  bool NoTemporaryCollections() {
    auto names = Collections("admin");
    // Matches by prefix, so a name given with --tempUsersColl, such as "tmpu", needs its own
    // check.
    return std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("temp"); });
  }

  TempDir dir_;
  std::optional<testserver::Process> server_;
  std::optional<driver::Session> session_;
  std::string log_;
};

TEST_F(UsersAndOplog, FullRestoreMergesUsersAndRolesWithAndWithoutDrop) {
  dir_.Write("dump/admin/system.users.bson", BSONBytes({User("alice"), User("bob", "shop")}));
  dir_.Write("dump/admin/system.roles.bson", BSONBytes({Role("reader")}));
  dir_.Write("dump/admin/system.version.bson", VersionFile(5));
  dir_.Write("dump/shop/orders.bson", BSONBytes(testing::Docs(3)));
  for (bool drop : {false, true}) {
    StartServer();
    Insert("admin", "system.users", {User("old")});
    Insert("admin", "system.roles", {Role("oldrole")});
    std::vector<std::string> args = {"-vv"};
    if (drop) args.push_back("--drop");
    ASSERT_EQ(RunTool(args), 0) << log_;
    std::vector<std::string> users = {"admin.alice", "shop.bob"};
    std::vector<std::string> roles = {"admin.reader"};
    if (!drop) {
      // Without --drop the existing entries stay, placed where the _id order puts them:
      // admin.alice, admin.old, shop.bob, and admin.oldrole before admin.reader.
      users.insert(users.begin() + 1, "admin.old");
      roles.insert(roles.begin(), "admin.oldrole");
    }
    EXPECT_EQ(Ids("admin", "system.users"), users) << "drop " << drop;
    EXPECT_EQ(Ids("admin", "system.roles"), roles) << "drop " << drop;
    EXPECT_TRUE(NoTemporaryCollections()) << "drop " << drop;
    EXPECT_EQ(Find("shop", "orders").size(), 3u);
    EXPECT_TRUE(Logged("restoring users and roles of auth version 5 to a server of auth version 5")) << log_;
    EXPECT_TRUE(Logged("restoring users from dump/admin/system.users.bson")) << log_;
    EXPECT_TRUE(Logged("restoring roles from dump/admin/system.roles.bson")) << log_;
  }
}

// The user root belongs to admin and must survive even with --drop, which removes x.stale alone;
// the users come from the $admin.system files inside the database's directory.
TEST_F(UsersAndOplog, DatabaseUsersAndRolesReplaceOnlyThatDatabasesWithDrop) {
  dir_.Write("dump/x/$admin.system.users.bson", BSONBytes({User("new", "x")}));
  dir_.Write("dump/x/$admin.system.roles.bson", BSONBytes({Role("r", "x")}));
  dir_.Write("dump/x/$admin.system.version.bson", VersionFile(5));
  dir_.Write("dump/x/a.bson", BSONBytes(testing::Docs(2)));
  for (bool drop : {false, true}) {
    StartServer();
    Insert("admin", "system.users", {User("root"), User("stale", "x")});
    std::vector<std::string> args = {"--db", "x", "--restoreDbUsersAndRoles", "--tempUsersColl", "tmpu"};
    if (drop) args.push_back("--drop");
    args.push_back("dump/x");
    ASSERT_EQ(RunTool(args), 0) << log_;
    std::vector<std::string> users = {"admin.root", "x.new"};
    if (!drop) users.push_back("x.stale");
    EXPECT_EQ(Ids("admin", "system.users"), users) << "drop " << drop;
    EXPECT_EQ(Ids("admin", "system.roles"), std::vector<std::string>{"x.r"}) << "drop " << drop;
    EXPECT_FALSE(testing::StringSliceHas(Collections("admin"), "tmpu"));
    EXPECT_TRUE(NoTemporaryCollections());
    EXPECT_EQ(Find("x", "a").size(), 2u);
  }
}

TEST_F(UsersAndOplog, EmptyCompressedUsersFileLeavesTheServersUsersAlone) {
  // Compressed nothing is not a zero-byte file: the gzip header and trailer are there, so the
  // emptiness shows only after decompression.
  dir_.Write("dump/admin/system.users.bson.gz", testing::Gzip(""));
  dir_.Write("dump/admin/system.version.bson.gz", testing::Gzip(VersionFile(5)));
  StartServer();
  Insert("admin", "system.users", {User("keep")});
  // With --drop, merging an empty set would show as the loss of admin.keep.
  ASSERT_EQ(RunTool({"--gzip", "--drop"}), 0) << log_;
  EXPECT_EQ(Ids("admin", "system.users"), std::vector<std::string>{"admin.keep"});
  EXPECT_TRUE(Logged("users file 'dump/admin/system.users.bson.gz' is empty; skipping users restoration")) << log_;
  EXPECT_TRUE(NoTemporaryCollections());
}

// Each pair of dump and server versions either restores the user or ends with status 1 before
// writing. A dump with no version file counts as version 1, and so does a server started with
// --no-auth-schema-version; the plain server reports 5.
TEST_F(UsersAndOplog, AuthVersionsOfDumpAndServer) {
  struct Case {
    std::string name;
    std::vector<std::string> serverArgs;
    std::optional<int> dumpVersion;  // none: no version file
    std::string failure;             // empty: the users arrive
  };
  const std::string incompatible =
      "Failed: the users and roles collections in the dump have an incompatible auth version with target server: ";
  for (const Case& c : std::vector<Case>{
           {"3 to 5", {}, 3, ""},
           {"1 to 1", {"--no-auth-schema-version"}, std::nullopt, ""},
           {"1 to 5",
            {},
            std::nullopt,
            incompatible + "cannot restore users of auth version 1 to a server of auth version 5"},
           {"5 to 1",
            {"--no-auth-schema-version"},
            5,
            incompatible + "cannot restore users and roles dump file >= auth version 3 to a server of auth version 1"},
           {"2 to 5",
            {},
            2,
            incompatible + "cannot restore users and roles from a dump file with auth version 2; finish the upgrade or "
                           "roll it back"},
           {"6 to 5", {}, 6, incompatible + "invalid auth pair: dump=6, server=5"},
       }) {
    // A directory per case, since a version file left by an earlier case would change the version
    // of a dump that has none.
    TempDir dump;
    dump.Write("admin/system.users.bson", BSONBytes({User("u")}));
    if (c.dumpVersion) dump.Write("admin/system.version.bson", VersionFile(*c.dumpVersion));
    dump.Write("shop/orders.bson", BSONBytes(testing::Docs(1)));
    StartServer(c.serverArgs);
    int status = RunTool({"--dir=" + dump.Path()});
    if (c.failure.empty()) {
      EXPECT_EQ(status, 0) << c.name << "\n" << log_;
      EXPECT_EQ(Ids("admin", "system.users"), std::vector<std::string>{"admin.u"}) << c.name;
    } else {
      EXPECT_EQ(status, 1) << c.name << "\n" << log_;
      EXPECT_TRUE(Logged(c.failure)) << c.name << "\n" << log_;
      // Refused before any collection was written.
      EXPECT_TRUE(Collections("shop").empty()) << c.name;
      EXPECT_TRUE(Find("admin", "system.users").empty()) << c.name;
    }
  }
}

TEST_F(UsersAndOplog, FailedMergeIsReportedAndTemporaryCollectionsAreDropped) {
  dir_.Write("dump/admin/system.users.bson", BSONBytes({User("u")}));
  dir_.Write("dump/admin/system.roles.bson", BSONBytes({Role("r")}));
  dir_.Write("dump/admin/system.version.bson", VersionFile(5));
  StartServer({"--enable-test-commands"});
  // The fault is set on the server through the test's own session before the tool starts, so that
  // the merge command fails there; its errmsg must come back behind the tool's prefixes.
  auto set = session_->Run(
      "admin",
      bson::D{{"setTestFault", "failCommand"}, {"command", "_mergeAuthzCollections"}, {"errmsg", "merge refused"}});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(RunTool({}), 1) << log_;
  EXPECT_TRUE(Logged("Failed: restore error: error running merge command: merge refused")) << log_;
  // The cleanup must run on the failing path too, and the real users collection stay untouched.
  EXPECT_TRUE(NoTemporaryCollections());
  EXPECT_TRUE(Find("admin", "system.users").empty());
}

// Builds one entry; extra is appended beside "o", for the "o2" that selects an update's target and
// the "b" that makes it an upsert.
bson::D Entry(uint32_t t, uint32_t i, std::string op, std::string ns, bson::D o, bson::D extra = {}) {
  bson::D d{{"ts", bson::Timestamp{t, i}}, {"h", int64_t{1}},     {"v", 2},
            {"op", std::move(op)},         {"ns", std::move(ns)}, {"o", std::move(o)}};
  d.insert(d.end(), extra.begin(), extra.end());
  return d;
}

std::vector<bson::D> SampleOplog() {
  // Eight entries in timestamp order. Starting from ids 1 and 2 with x 0: 3 is inserted, 2 gets x
  // 5, the no-op changes nothing, 9 is upserted with x 9 and 1 is deleted; then b is created and
  // filled, and gone is dropped. The no-op is not counted, which makes 7 applied.
  return {
      Entry(10, 1, "i", "shop.a", {{"_id", 3}, {"x", 0}}),
      Entry(10, 2, "u", "shop.a", {{"$set", bson::D{{"x", 5}}}}, {{"o2", bson::D{{"_id", 2}}}}),
      Entry(10, 3, "n", "", {{"msg", "periodic noop"}}),
      Entry(10, 4, "u", "shop.a", {{"$set", bson::D{{"x", 9}}}}, {{"o2", bson::D{{"_id", 9}}}, {"b", true}}),
      Entry(11, 0, "d", "shop.a", {{"_id", 1}}),
      Entry(11, 1, "c", "shop.$cmd", {{"create", "b"}}),
      Entry(11, 2, "i", "shop.b", {{"_id", 1}, {"x", 1}}),
      Entry(11, 3, "c", "shop.$cmd", {{"drop", "gone"}}),
  };
}

TEST_F(UsersAndOplog, OplogReplayWithAndWithoutLimit) {
  dir_.Write("dump/oplog.bson", BSONBytes(SampleOplog()));
  dir_.Write("dump/shop/a.bson", BSONBytes({bson::D{{"_id", 1}, {"x", 0}}, bson::D{{"_id", 2}, {"x", 0}}}));
  auto a = [](std::vector<std::pair<int, int>> idx) {
    std::vector<bson::D> out;
    for (auto [id, x] : idx) out.push_back({{"_id", id}, {"x", x}});
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<bson::D> a;
    bool bExists, goneExists;
    std::string line;
  };
  // The limit is exclusive: an entry whose timestamp equals it is not applied. With 11:0 that
  // leaves the four entries of second 10, less the no-op, so 3; with 11:3 all but the final drop,
  // so 6, and gone still exists.
  for (const Case& c : std::vector<Case>{
           {{}, a({{2, 5}, {3, 0}, {9, 9}}), true, false, "applied 7 ops"},
           // Stops at the delete: the upsert is in, the rest is not.
           {{"--oplogLimit", "11:0"}, a({{1, 0}, {2, 5}, {3, 0}, {9, 9}}), false, true, "applied 3 ops"},
           {{"--oplogLimit", "11:3"}, a({{2, 5}, {3, 0}, {9, 9}}), true, true, "applied 6 ops"},
       }) {
    StartServer({"--replSet", "rs0"});
    Insert("shop", "gone", {bson::D{{"_id", 1}}});
    std::vector<std::string> args = {"--oplogReplay", "-v"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(RunTool(args), 0) << log_;
    EXPECT_EQ(Find("shop", "a"), c.a) << log_;
    auto names = Collections("shop");
    EXPECT_EQ(testing::StringSliceHas(names, "b"), c.bExists);
    EXPECT_EQ(testing::StringSliceHas(names, "gone"), c.goneExists);
    if (c.bExists) {
      EXPECT_EQ(Find("shop", "b"), (std::vector<bson::D>{{{"_id", 1}, {"x", 1}}}));
    }
    EXPECT_TRUE(Logged("replaying oplog")) << log_;
    EXPECT_TRUE(Logged(c.line)) << log_;
  }
}

TEST_F(UsersAndOplog, OplogErrors) {
  StartServer({"--replSet", "rs0"});
  // An update of a document that is not there, without the upsert flag.
  dir_.Write("dump/oplog.bson",
             BSONBytes({Entry(1, 1, "i", "t.a", {{"_id", 1}}),
                        Entry(1, 2, "u", "t.a", {{"$set", bson::D{{"x", 1}}}}, {{"o2", bson::D{{"_id", 7}}}}),
                        Entry(1, 3, "i", "t.a", {{"_id", 2}})}));
  EXPECT_EQ(RunTool({"--oplogReplay"}), 1) << log_;
  EXPECT_TRUE(Logged("Failed: restore error: error applying oplog: applyOps: failed to apply update")) << log_;
  // The first entry is in, the failing second changed nothing, and the third was not reached: the
  // replay stops at the first error.
  EXPECT_EQ(Find("t", "a"), (std::vector<bson::D>{{{"_id", 1}}}));

  // Each part must fit 32 unsigned bits, so 4294967296, one above the maximum, is refused, as are
  // a minus sign and a third part.
  for (auto [limit, text] : std::vector<std::pair<std::string, std::string>>{
           {"-5",
            "Failed: error parsing timestamp argument to --oplogLimit: error parsing timestamp seconds: "
            "parsing \"-5\": a timestamp part cannot be negative"},
           {"1:2:3", "Failed: error parsing timestamp argument to --oplogLimit: too many : characters"},
           {"5:4294967296",
            "Failed: error parsing timestamp argument to --oplogLimit: error parsing timestamp "
            "increment: parsing \"4294967296\": value out of range"}}) {
    // The = keeps "-5" attached to its option; as an argument of its own it could be taken for
    // another option.
    EXPECT_EQ(RunTool({"--oplogReplay", "--oplogLimit=" + limit}), 1) << log_;
    EXPECT_TRUE(Logged(text)) << log_;
  }

  // A database restore does not replay the root oplog.
  dir_.Write("dump/t/b.bson", BSONBytes(testing::Docs(1)));
  // The root is now dump/t, while oplog.bson lies in dump, one level up. Its failing update is
  // still in it, so status 0 also shows that it was not replayed.
  EXPECT_EQ(RunTool({"--oplogReplay", "--db", "t", "dump/t"}), 0) << log_;
  EXPECT_TRUE(Logged("no oplog.bson file in root of the dump directory, skipping oplog application")) << log_;
}

}  // namespace
}  // namespace zarvorestore
