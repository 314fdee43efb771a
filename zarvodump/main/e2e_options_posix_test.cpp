// End-to-end tests of each option's effect on the files the built zarvodump
// writes, and of its failures, against stand-in servers.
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

// Reads the first element whatever its key, so a document must have its _id in front. Both integer
// widths are accepted, as the tests compare numbers and not BSON types. Any other type gives -1,
// which then shows up as a mismatch in the expected list.
int64_t IdOf(const bson::D& d) {
  const bson::Value& v = d.at(0).value;
  if (auto i = v.Get<int32_t>()) return *i;
  if (auto l = v.Get<int64_t>()) return *l;
  return -1;
}

// Keeps the order of the documents, so comparing the result with a list also checks the order in
// which they stand in the file.
std::vector<int64_t> Ids(const std::vector<bson::D>& docs) {
  std::vector<int64_t> out;
  for (const auto& d : docs) out.push_back(IdOf(d));
  return out;
}

TEST(Namespaces, WhichFilesEachSelectionWrites) {
  Server server({"--load-sample", "3"});
  ASSERT_TRUE(server.ok());
  // The paths are relative to dump/. A bare directory name in absent, such as "inventory", demands
  // that the dump made no such directory at all, which is stronger than naming one of its files.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> present, absent;
    std::string logged;
  };
  const Case cases[] = {
      {{},
       {"admin/system.users.bson", "admin/system.users.metadata.json", "inventory/items.bson", "sample/people.bson"},
       {"local"},
       ""},
      {{"-d", "sample"},
       {"sample/people.bson", "sample/people.metadata.json", "sample/kinds.bson"},
       {"inventory", "admin"},
       ""},
      {{"-d", "sample", "-c", "people"},
       {"sample/people.bson", "sample/people.metadata.json"},
       {"sample/kinds.bson"},
       ""},
      {{"-d", "sample", "--excludeCollection", "people", "--excludeCollectionsWithPrefix", "ki", "-vv"},
       {"sample/sizes.bson"},
       {"sample/people.bson", "sample/kinds.bson"},
       "skipping dump of sample.people, it is excluded"},
      // An empty prefix excludes every collection of the database.
      {{"-d", "sample", "--excludeCollectionsWithPrefix", ""}, {}, {"sample"}, ""},
      {{"-d", "sample", "--gzip"},
       {"sample/people.bson.gz", "sample/people.metadata.json.gz"},
       {"sample/people.bson"},
       ""},
  };
  // One server answers every case, but each case gets its own directory. In a shared one, the
  // files of an earlier selection would break the absent checks of a later one.
  for (const auto& c : cases) {
    TempDir dir;
    Program p(kDump, With({"--port", server.Port()}, c.args), dir.Path());
    // A fatal check: a failed dump ends the test here, since looking for its files would only add
    // noise. The log is printed as the reason.
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    for (const auto& f : c.present) {
      EXPECT_TRUE(fs::exists(dir.Path("dump/" + f))) << f;
    }
    for (const auto& f : c.absent) {
      EXPECT_FALSE(fs::exists(dir.Path("dump/" + f))) << f;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(p.Logged(c.logged)) << p.Err();
    }
  }
}

// Nothing is inserted into this server, so the namespace does not exist. Asking for it by name is
// still a success: status 0, no bytes in the file and a count of 0 in the log.
TEST(Namespaces, MissingCollectionGivesAnEmptyFile) {
  Server server;
  ASSERT_TRUE(server.ok());
  TempDir dir;
  Program p(kDump, {"--port", server.Port(), "-d", "d", "-c", "nosuch"}, dir.Path());
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_EQ(ReadFile(dir.Path("dump/d/nosuch.bson")), "");
  EXPECT_TRUE(p.Logged("done dumping d.nosuch (0 documents)"));
}

// Runs dumps of one small collection, q.c, with varying options. GoogleTest builds a new fixture
// object for each test, so each starts with its own server and an empty directory, while several
// dumps within one test share both.
class Queries : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // without a server.
    ASSERT_TRUE(server_.ok());
    // The first two documents differ only in the key order of sub, and the third lacks y. An exact
    // match on sub can therefore tell all three apart.
    server_.Insert("q", "c", {{"_id", 1}, {"sub", bson::D{{"x", 1}, {"y", 2}}}});
    server_.Insert("q", "c", {{"_id", 2}, {"sub", bson::D{{"y", 2}, {"x", 1}}}});
    server_.Insert("q", "c", {{"_id", 3}, {"sub", bson::D{{"x", 1}}}});
  }
  // Runs one dump to its end and returns its exit status with the ids found in the output file.
  // The file is read whatever the status, so the ids count only after a status of 0. The pointer
  // given through out leads into program_, and the next call replaces that run: read its log
  // before calling again.
  std::pair<int, std::vector<int64_t>> Dump(const std::vector<std::string>& args, Program** out = nullptr) {
    program_.emplace(kDump, With({"--port", server_.Port(), "-d", "q", "-c", "c", "-vv"}, args), dir_.Path());
    int status = program_->Wait();
    if (out) *out = &*program_;
    return {status, Ids(Docs(ReadFile(dir_.Path("dump/q/c.bson"))))};
  }
  // Members are destroyed in reverse order of declaration, so the program goes first, then its
  // directory and last the server it talks to. Keep this order when adding members.
  Server server_{{"--enable-test-commands"}};
  TempDir dir_;
  std::optional<Program> program_;
};

// Equality on a subdocument depends on key order: {x: 1, y: 2} matches only _id 1 and {y: 2, x: 1}
// only _id 2. If the option parser sorted or reordered the keys, both queries would select the
// same document.
TEST_F(Queries, QueryKeepsItsKeyOrderAndIsNotCounted) {
  Program* p = nullptr;
  auto [status, ids] = Dump({"-q", "{sub: {x: 1, y: 2}}"}, &p);
  ASSERT_EQ(status, 0) << p->Err();
  EXPECT_EQ(ids, std::vector<int64_t>{1});
  EXPECT_TRUE(p->Logged("not counting query on q.c"));
  EXPECT_TRUE(p->Logged("done dumping q.c (1 document)"));

  // The names are already bound above, so std::tie assigns to them for the second run.
  std::tie(status, ids) = Dump({"-q", "{sub: {y: 2, x: 1}}"});
  EXPECT_EQ(ids, std::vector<int64_t>{2});
}

TEST_F(Queries, QueryFileAndItsCombinationWithATableScan) {
  // The option below gives the bare name q.json, which is resolved against the directory the
  // program runs in.
  dir_.Write("q.json", "{_id: {$gte: 2}}");
  auto [status, ids] = Dump({"--queryFile", "q.json", "--forceTableScan"});
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3}));
  // An empty filter counts as no query: the collection is counted.
  Program* p = nullptr;
  std::tie(status, ids) = Dump({"-q", "{}"}, &p);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(p->Logged("counted 3 documents in q.c"));
}

TEST_F(Queries, SnapshotUnlessATableScanOrAQueryIsAsked) {
  // Returns the text of the find commands on collection c that one dump caused. The log is cleared
  // before the dump, so finds from earlier calls in the same test are not picked up.
  auto findOf = [&](const std::vector<std::string>& args) {
    server_.Command("admin", {{"getCommandLog", 1}, {"clear", true}});
    Dump(args);
    auto log = server_.S().Run("admin", {{"getCommandLog", 1}});
    EXPECT_TRUE(log);
    std::string finds;
    for (const auto& e : *log) {
      // The reply is a document with more than one field possible; only the array under "commands"
      // holds the log.
      if (e.key != "commands") continue;
      for (const auto& c : *e.value.Get<bson::A>()) {
        std::string text = base::Sprintf("%v", c);
        // Matches the printed form of the element whose key is find and whose value is c, so finds
        // on other collections are left out.
        if (text.find("{find c}") != std::string::npos) finds += text;
      }
    }
    return finds;
  };
  // The first line must find the word, which also shows that the log search works. The other two
  // expect it to be gone, once for the table scan and once for the query.
  EXPECT_NE(findOf({}).find("snapshot"), std::string::npos);
  EXPECT_EQ(findOf({"--forceTableScan"}).find("snapshot"), std::string::npos);
  EXPECT_EQ(findOf({"-q", "{_id: 1}"}).find("snapshot"), std::string::npos);
}

TEST_F(Queries, BadQueriesFail) {
  dir_.Write("bad.json", "{a: ");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-q", "[1, 2]"}, "Failed: query is not in proper format"},
      {{"-q", "{a: "}, "Failed: error parsing query as json: "},
      {{"-q", "{a: ObjectId(\"zz\")}"}, "Failed: error "},
      {{"--queryFile", "bad.json"}, "Failed: error parsing query as json: "},
      {{"--queryFile", "none.json"}, "Failed: error reading queryFile: "},
  };
  // Each expected line is matched as a part of the log, so texts ending in a colon leave the
  // detail after them open. args[1] is the query or file name and labels a failure.
  for (const auto& [args, line] : cases) {
    Program* p = nullptr;
    auto [status, ids] = Dump(args, &p);
    EXPECT_EQ(status, 1) << args[1];
    EXPECT_TRUE(p->Logged(line)) << p->Err();
  }
}

TEST(ReadPreference, FormsAndErrors) {
  Server server;
  Server router({"--router"});
  ASSERT_TRUE(server.ok() && router.ok());
  // on picks the plain server or the router, so the same kind of preference can be tried against
  // both.
  struct Case {
    Server* on;
    std::string pref;
    int status;
    std::string logged;
  };
  // Also serves as a marker: the loop compares logged with this text to find the case in which a
  // warning is due.
  const std::string warning =
      "Warning: using a non-primary readPreference with a connection to zarvos may produce inconsistent "
      "duplicates or miss some documents.";
  const Case cases[] = {
      {&server, "nearest", 0, ""},
      {&server, "secondaryPreferred", 0, ""},
      {&server, "{mode: 'primaryPreferred', tags: {dc: 'east'}}", 0, ""},
      {&server, "Secondary", 1, "Failed: error parsing --readPreference : invalid readPreference mode 'Secondary'"},
      {&server, "{tags: {dc: 'east'}}", 1, "Failed: error parsing --readPreference : invalid readPreference mode ''"},
      {&server, "{mode: ", 1, "Failed: error parsing --readPreference : invalid --ReadPreferences json object: "},
      {&router, "secondary", 0, warning},
      {&router, "primary", 0, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Program p(kDump, {"--port", c.on->Port(), "-d", "d", "--readPreference", c.pref}, dir.Path());
    EXPECT_EQ(p.Wait(), c.status) << c.pref << p.Err();
    if (!c.logged.empty()) {
      EXPECT_TRUE(p.Logged(c.logged)) << p.Err();
    }
    // Every case but the marked one must log no warning. So "nearest" on a plain server and
    // "primary" through the router stay silent, while "secondary" through the router warns.
    if (c.logged != warning) {
      EXPECT_FALSE(p.Logged("Warning:")) << p.Err();
    }
  }
}

TEST(Stdout, DocumentsOnlyAndWriteFailures) {
  Server server({"--load-sample", "4"});
  ASSERT_TRUE(server.ok());
  TempDir dir;
  const std::vector<std::string> args = {"--port", server.Port(), "-d", "sample", "-c", "people", "--out", "-"};
  Program p(kDump, args, dir.Path());
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  auto docs = Docs(p.Out());
  // Compares whole documents in order. The complete standard output is parsed as BSON, so a log
  // line mixed into it would spoil the result.
  EXPECT_EQ(docs, server.All("sample", "people"));
  EXPECT_TRUE(p.Logged("writing sample.people to stdout"));
  EXPECT_TRUE(p.Logged(base::Sprintf("dumped %v documents", docs.size())));
  EXPECT_FALSE(fs::exists(dir.Path("dump")));

  // A full device and a closed pipe are write failures, not a success and
  // not an interrupt.
  for (const std::string& to : {std::string("/dev/full"), testing::kClosedPipe}) {
    Program failed(kDump, args, dir.Path(), to);
    EXPECT_EQ(failed.Wait(), 1) << to << failed.Err();
    EXPECT_TRUE(failed.Logged("Failed: error writing to file: ")) << failed.Err();
    // The closing summary must not appear after a failed write, as it would report documents that
    // never arrived.
    EXPECT_FALSE(failed.Logged("dumped ")) << failed.Err();
  }
}

TEST(Repair, CopiesTheRepairCursorAndRefusesServersWithoutOne) {
  Server server({"--load-sample", "5"});
  Server old({"--wire-version", "2"});
  Server noIterator({"--no-repair-iterator"});
  ASSERT_TRUE(server.ok() && old.ok() && noIterator.ok());
  TempDir dir;
  Program p(kDump, {"--port", server.Port(), "-d", "sample", "-c", "people", "--repair"}, dir.Path());
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  auto docs = Docs(ReadFile(dir.Path("dump/sample/people.bson")));
  // The count comes from the server itself, so the test does not depend on how many documents the
  // sample holds.
  size_t n = server.All("sample", "people").size();
  EXPECT_EQ(docs.size(), n);
  EXPECT_TRUE(p.Logged("writing repair of sample.people to dump/sample/people.bson"));
  EXPECT_TRUE(p.Logged(base::Sprintf("\trepair cursor found %v documents in sample.people", n)));
  EXPECT_TRUE(p.Logged(base::Sprintf("done dumping sample.people (%v documents)", n)));

  // Both servers lack what the option needs, each for its own reason, and each must give its own
  // message with status 1.
  for (auto [s, message] : {std::pair{&old, "--repair flag cannot be used on zarvodb versions before 2.7.8"},
                            std::pair{&noIterator, "--repair is not supported by the connected storage engine"}}) {
    s->Insert("d", "c", {{"_id", 1}});
    Program refused(kDump, {"--port", s->Port(), "-d", "d", "--repair"}, dir.Path());
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_TRUE(refused.Logged(std::string("Failed: ") + message)) << refused.Err();
  }
}

TEST(Router, OplogAndRepairAreRefused) {
  Server router({"--router"});
  ASSERT_TRUE(router.ok());
  TempDir dir;
  // Both options are refused on account of the router alone; no data has to be loaded for it.
  for (auto [flag, message] : {std::pair{"--oplog", "can't use --oplog option when dumping from a zarvos"},
                               std::pair{"--repair", "--repair flag cannot be used on a zarvos"}}) {
    Program p(kDump, {"--port", router.Port(), flag}, dir.Path());
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_TRUE(p.Logged(std::string("Failed: ") + message)) << p.Err();
  }
}

TEST(OldServers, CatalogueFallBacksGiveTheSameDump) {
  Server current({"--load-sample", "5"});
  Server old({"--load-sample", "5", "--wire-version", "2"});
  ASSERT_TRUE(current.ok() && old.ok());
  TempDir dir;
  // Both dumps go into one directory under different names, and only the second is verbose, since
  // the fallback lines are looked for in its log alone.
  Program a(kDump, {"--port", current.Port(), "-d", "sample", "--out", "new"}, dir.Path());
  Program b(kDump, {"--port", old.Port(), "-d", "sample", "--out", "old", "-vv"}, dir.Path());
  ASSERT_EQ(a.Wait(), 0) << a.Err();
  ASSERT_EQ(b.Wait(), 0) << b.Err();
  EXPECT_TRUE(b.Logged("No support for listCollections command, falling back to querying system.namespaces"));
  EXPECT_TRUE(b.Logged("No support for listIndexes command, falling back to querying system.indexes"));
  auto newer = Files(dir.Path("new"));
  auto older = Files(dir.Path("old"));
  // Names are compared for all files, but bytes only for the .bson ones below; metadata files need
  // only exist on both sides.
  EXPECT_EQ(Names(newer), Names(older));
  for (const auto& [name, bytes] : newer) {
    if (name.ends_with(".bson")) {
      EXPECT_EQ(bytes, older[name]) << name;
    }
  }
}

}  // namespace
}  // namespace zarvodump
