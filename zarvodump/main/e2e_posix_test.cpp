// End-to-end tests: the built zarvodump (and zarvorestore, its judge) against
// stand-in servers, with the files checked byte for byte.
#include <gtest/gtest.h>

#include <atomic>

#include "zarvodump/main/testing_tool.h"

namespace zarvodump {
namespace {

using testing::Docs;
using testing::Files;
using testing::Gunzip;
using testing::Program;
using testing::ReadFile;
using testing::Server;
using testing::TempDir;

const std::string kDump = ZARVODUMP_BINARY;
const std::string kRestore = ZARVORESTORE_BINARY;

// Takes args by value, so the caller's list stays unchanged, and appends more behind it. The order
// matters where the last argument is positional, as in the restore command of RoundTrip.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The restore tool keeps the auth-schema version for its own check and does
// not write it back, so a restored server holds no copy of it.
std::map<std::string, std::string> WithoutAuthVersion(std::map<std::string, std::string> files) {
  // The prefix covers the data file and the metadata file of the collection, with or without a .gz
  // ending.
  std::erase_if(files, [](const auto& f) { return f.first.starts_with("admin/system.version"); });
  return files;
}

// Returns the last line without its time, which ends at the first tab. For "t1\tstart\nt2\tFailed:
// x\n" the final newline is cut, the last line is "t2\tFailed: x" and the result "Failed: x". A
// line without a tab comes back whole, and an empty log gives an empty string.
std::string LastLogLine(const std::string& log) {
  std::string trimmed = log.substr(0, log.find_last_not_of('\n') + 1);
  std::string line = trimmed.substr(trimmed.find_last_of('\n') + 1);
  size_t tab = line.find('\t');
  return tab == std::string::npos ? line : line.substr(tab + 1);
}

// --- option checks -----------------------------------------------------------

TEST(OptionChecks, EachRefusedCombinationFailsBeforeConnecting) {
  TempDir dir;
  // Must exist, so that the cases naming it can fail only through the combination of options and
  // not through an unreadable file.
  dir.Write("q.json", "{a: 1}");
  // No server listens on port 1: a check that let the run go on would fail
  // with a connection error instead of its own line.
  const std::vector<std::string> base = {"--port", "1"};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--out", "-"}, "can only dump a single collection to stdout"},
      {{"-c", "c"}, "cannot dump a collection without a specified database"},
      {{"-d", "d", "-q", "{}"}, "cannot dump using a query without a specified collection"},
      {{"-d", "d", "--queryFile", "q.json"}, "cannot dump using a queryFile without a specified collection"},
      {{"-d", "d", "-c", "c", "-q", "{}", "--queryFile", "q.json"},
       "either query or queryFile can be specified as a query option, not both"},
      {{"-d", "d", "-c", "c", "-q", "{}", "--forceTableScan"}, "cannot use --forceTableScan when specifying --query"},
      {{"--dumpDbUsersAndRoles"}, "must specify a database when running with dumpDbUsersAndRoles"},
      {{"-d", "d", "-c", "c", "--dumpDbUsersAndRoles"},
       "cannot specify a collection when running with dumpDbUsersAndRoles"},
      {{"-d", "d", "--oplog"}, "--oplog mode only supported on full dumps"},
      {{"-d", "d", "-c", "c", "--excludeCollection", "x"},
       "--collection is not allowed when --excludeCollection is specified"},
      {{"-d", "d", "-c", "c", "--excludeCollectionsWithPrefix", "x"},
       "--collection is not allowed when --excludeCollectionsWithPrefix is specified"},
      {{"--excludeCollection", "x"}, "--db is required when --excludeCollection is specified"},
      {{"--excludeCollectionsWithPrefix", "x"}, "--db is required when --excludeCollectionsWithPrefix is specified"},
      {{"-d", "d", "-c", "c", "-q", "{}", "--repair"}, "cannot run a query with --repair enabled"},
      {{"-d", "d", "-c", "c", "--queryFile", "q.json", "--repair"}, "cannot run a queryFile with --repair enabled"},
      {{"--out", "o", "--archive=a"}, "--out not allowed when --archive is specified"},
      {{"--out", "o", "--archive"}, "--out not allowed when --archive is specified"},
      {{"-d", "d", "-c", "c", "--out", "-", "--gzip"},
       "compression can't be used when dumping a single collection to standard output"},
      {{"-j", "0"}, "numParallelCollections must be positive"},
      {{"--numParallelCollections", "-3"}, "numParallelCollections must be positive"},
      // The first failed check wins.
      {{"--out", "-", "-q", "{}", "-j", "0"}, "can only dump a single collection to stdout"},
  };
  // The last log line must equal the message exactly, so a different check firing first, or a
  // connection error, fails the case.
  for (const auto& c : cases) {
    Program p(kDump, With(base, c.args), dir.Path());
    EXPECT_EQ(p.Wait(), 1) << c.message;
    EXPECT_EQ(LastLogLine(p.Err()), "Failed: bad option: " + c.message);
  }
}

TEST(OptionChecks, AllowedEdgeCasesReachTheServer) {
  Server server({"--load-sample", "3"});
  ASSERT_TRUE(server.ok());
  TempDir dir;
  dir.Write("q.json", "{_id: 1}");
  // --queryFile may go with --forceTableScan (only --query may not).
  Program p(kDump,
            {"--port", server.Port(), "-d", "sample", "-c", "people", "--queryFile", "q.json", "--forceTableScan"},
            dir.Path());
  EXPECT_EQ(p.Wait(), 0) << p.Err();
  // The file's filter names a single _id, so one document shows that the filter was applied
  // together with the table scan.
  EXPECT_EQ(Docs(ReadFile(dir.Path("dump/sample/people.bson"))).size(), 1u);

  // A bare --archive without --out passes the checks.
  Program archive(kDump, {"--port", server.Port(), "-d", "sample", "--archive"}, dir.Path());
  // The exit status is ignored on purpose: this part asks only whether the option checks let the
  // run through.
  archive.Wait();
  EXPECT_FALSE(archive.Logged("bad option")) << archive.Err();
}

TEST(CommandLine, PositionalArgumentsHelpAndVersion) {
  TempDir dir;
  // inErr and inOut are searched for as parts of the two streams. Since an empty text is found in
  // any string, leaving one empty asks nothing of that stream.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inErr, inOut;
  };
  const Case cases[] = {
      {{"a", "b"}, 3, "positional arguments not allowed: [a b]\n", ""},
      // The positional check comes before the help.
      {{"--help", "x"}, 3, "positional arguments not allowed: [x]\n", ""},
      {{"--nosuchoption"}, 3, "error parsing command line options: ", ""},
      {{"--help"}, 0, "", "query options:"},
      {{"--help"}, 0, "", "output options:"},
      {{"--help"}, 0, "", "Export the content of a running server into .bson files."},
      {{"--version"}, 0, "", "zarvodump"},
  };
  for (const auto& c : cases) {
    Program p(kDump, c.args, dir.Path());
    EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    EXPECT_NE(p.Err().find(c.inErr), std::string::npos) << p.Err();
    EXPECT_NE(p.Out().find(c.inOut), std::string::npos) << p.Out();
    // Status 3 marks a command line that could not be accepted; each such case must also point to
    // the help.
    if (c.status == 3) {
      EXPECT_TRUE(p.Logged("try 'zarvodump --help' for more information"));
    }
  }
}

TEST(Connection, UnreachableServerFailsWithTheConnectionError) {
  TempDir dir;
  Program p(kDump, {"--port", "1"}, dir.Path());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(p.Logged("Failed: error connecting to db server: ")) << p.Err();
  // A run that never reached a server must not leave an output directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("dump")));
}

// --- round trips -------------------------------------------------------------

// Dumps a sample server, restores the dump into a second server (keeping the
// natural order) and dumps that: the two dumps must hold the same files.
void RoundTrip(const std::vector<std::string>& dumpArgs, const std::vector<std::string>& restoreArgs,
               const std::function<std::string(const std::string&, const std::string&)>& content) {
  // Only the source is given data; the target starts without any, so what the second dump finds
  // there came through the restore.
  Server source({"--load-sample", "40"});
  Server target;
  // A fatal check leaves only this helper, not the calling test. The tests that use it do nothing
  // afterwards, so no further check is needed there.
  ASSERT_TRUE(source.ok() && target.ok());
  TempDir dir;
  Program first(kDump, With({"--port", source.Port(), "--out", "one"}, dumpArgs), dir.Path());
  ASSERT_EQ(first.Wait(), 0) << first.Err();
  // The outer With puts "one" behind all options, where the restore tool takes it as the directory
  // to read.
  Program restore(kRestore, With(With({"--port", target.Port(), "--maintainInsertionOrder"}, restoreArgs), {"one"}),
                  dir.Path());
  ASSERT_EQ(restore.Wait(), 0) << restore.Err();
  // Uses the same dumpArgs as the first dump, so any difference between the two directories comes
  // from the restored data and not from the options.
  Program second(kDump, With({"--port", target.Port(), "--out", "two"}, dumpArgs), dir.Path());
  ASSERT_EQ(second.Wait(), 0) << second.Err();

  auto one = WithoutAuthVersion(Files(dir.Path("one")));
  auto two = WithoutAuthVersion(Files(dir.Path("two")));
  // Two empty maps would compare as equal, so the first dump must have produced something.
  ASSERT_FALSE(one.empty());
  std::vector<std::string> names1, names2;
  for (const auto& [k, v] : one) names1.push_back(k);
  for (const auto& [k, v] : two) names2.push_back(k);
  // Has to be fatal and come before the loop. The loop walks the files of the first dump only and
  // would miss an extra one in the second; with equal names, two[name] finds an existing entry.
  ASSERT_EQ(names1, names2);
  for (const auto& [name, bytes] : one) {
    EXPECT_EQ(content(name, bytes), content(name, two[name])) << name;
  }
}

TEST(RoundTrip, DirectoryDumpRestoresToTheSameFiles) {
  // The content function hands the bytes back untouched, so the files must match byte for byte.
  RoundTrip({}, {}, [](const std::string&, const std::string& b) { return b; });
}

TEST(RoundTrip, GzipDumpRestoresToTheSameContent) {
  // Compares the unpacked content, as equal content may be compressed to different bytes. The
  // function runs for the files of both dumps, so the .gz ending is checked on each side.
  RoundTrip({"--gzip"}, {"--gzip"}, [](const std::string& name, const std::string& b) {
    EXPECT_TRUE(name.ends_with(".gz")) << name;
    return Gunzip(b);
  });
}

TEST(RoundTrip, UsersAndRolesOfOneDatabase) {
  Server source({"--load-sample", "5"});
  // The user gives the target an auth-schema version. Without one, the second dump would fail,
  // because --dumpDbUsersAndRoles asks for it.
  Server target({"--user", "admin/root:pw"});
  ASSERT_TRUE(source.ok() && target.ok());
  TempDir dir;
  const std::vector<std::string> args = {"-d", "sample", "--dumpDbUsersAndRoles"};
  Program first(kDump, With({"--port", source.Port(), "--out", "one"}, args), dir.Path());
  ASSERT_EQ(first.Wait(), 0) << first.Err();
  // The newline pins the end of the message, so a longer database name would not pass.
  EXPECT_TRUE(first.Logged("dumping users and roles for sample\n"));
  auto users = Docs(ReadFile(dir.Path("one/sample/$admin.system.users.bson")));
  ASSERT_EQ(users.size(), 1u);  // the sample's reader, not the admin user
  EXPECT_EQ(Docs(ReadFile(dir.Path("one/sample/$admin.system.roles.bson"))).size(), 1u);
  // Users are written as data only, with no metadata file beside them.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("one/sample/$admin.system.users.metadata.json")));

  Program restore(
      kRestore,
      {"--port", target.Port(), "--maintainInsertionOrder", "-d", "sample", "--restoreDbUsersAndRoles", "one/sample"},
      dir.Path());
  ASSERT_EQ(restore.Wait(), 0) << restore.Err();
  Program second(kDump, With({"--port", target.Port(), "--out", "two"}, args), dir.Path());
  ASSERT_EQ(second.Wait(), 0) << second.Err();
  // Checks the users and roles as well as an ordinary collection, since a dump with this option
  // still contains the database's own data.
  for (const char* f : {"sample/$admin.system.users.bson", "sample/$admin.system.roles.bson", "sample/people.bson",
                        "sample/people.metadata.json"}) {
    EXPECT_EQ(ReadFile(dir.Path(std::string("one/") + f)), ReadFile(dir.Path(std::string("two/") + f))) << f;
  }
}

TEST(RoundTrip, OplogCapturesWritesMadeDuringTheDump) {
  Server source({"--replSet", "rs0", "--load-sample", "60", "--enable-test-commands"});
  Server target;
  ASSERT_TRUE(source.ok() && target.ok());
  TempDir dir;
  // Every answer waits, so the collection phase lasts long enough for the
  // writer to act inside it while the dump is held still.
  source.Command("admin", {{"setTestFault", "delay"}, {"ms", 20}});
  Program dump(kDump, {"--port", source.Port(), "--oplog", "-j", "1", "-vvv", "--out", "one"}, dir.Path());
  // The writes below must come after the collection phase has begun, so the test waits for its log
  // line before it stops the process.
  ASSERT_TRUE(dump.WaitForLog("dump phase II"));
  // Freezes the dump, so the writes cannot race with it however slow the machine is.
  dump.Signal(SIGSTOP);
  // Makes ids 1000 to 1004; the delete below then removes 1002. A replay must carry out both kinds
  // of entry to end with the same four documents.
  for (int i = 0; i < 5; ++i) source.Insert("inventory", "items", {{"_id", 1000 + i}, {"sku", "new"}, {"qty", i}});
  source.Command("inventory",
                 {{"delete", "items"}, {"deletes", bson::A{bson::D{{"q", bson::D{{"_id", 1002}}}, {"limit", 1}}}}});
  source.Insert("sample", "people", {{"_id", 5000}, {"name", "written during the dump"}, {"age", 1}});
  // Proves that the writes were made before the oplog was written. Had the dump got that far
  // already, they could have fallen outside the captured range.
  ASSERT_FALSE(dump.Logged("writing captured oplog"));
  dump.Signal(SIGCONT);
  ASSERT_EQ(dump.Wait(), 0) << dump.Err();
  // Removes the delay, so the reads of the source further down are not slowed.
  source.Command("admin", {{"setTestFault", "clear"}});
  EXPECT_TRUE(dump.Logged("writing captured oplog to one/oplog.bson"));
  auto entries = Docs(ReadFile(dir.Path("one/oplog.bson")));
  // Five inserts, one delete and one more insert make 7 entries. The check is a lower bound and
  // leaves room for others.
  EXPECT_GE(entries.size(), 7u);

  Program restore(kRestore, {"--port", target.Port(), "--maintainInsertionOrder", "--oplogReplay", "one"}, dir.Path());
  ASSERT_EQ(restore.Wait(), 0) << restore.Err();
  // The first two collections were written to during the dump; the third was not and must come
  // through unchanged.
  for (auto [db, c] : {std::pair{"inventory", "items"}, std::pair{"sample", "people"}, std::pair{"sample", "kinds"}}) {
    auto want = source.All(db, c);
    auto got = target.All(db, c);
    // Keys each document by the printed value of its first element, the _id. This drops the
    // natural order, which may differ when replayed entries are applied after the copied
    // documents, while the full documents are still compared.
    auto byId = [](std::vector<bson::D> docs) {
      std::map<std::string, bson::D> out;
      for (auto& d : docs) out[base::Sprintf("%v", d[0].value)] = d;
      return out;
    };
    EXPECT_EQ(byId(got), byId(want)) << db << "." << c;
  }
}

}  // namespace
}  // namespace zarvodump
