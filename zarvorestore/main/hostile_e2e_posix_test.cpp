// End-to-end tests of the built zarvorestore under damaged dumps and
// archives, faults and interrupts: no silent loss, no false failure, no
// hang, no crash.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/archive/test_archive_writer.h"
#include "platform/driver/fake_peer.h"
#include "zarvorestore/main/hostile_harness.h"

namespace zarvorestore {
namespace {

using common::archive::testing::ArchiveWriter;
using testing::BSONBytes;
using testing::Docs;
using testing::Hostile;
using testing::kUnterminated;
using testing::RawDocs;
using testing::Tool;
using testing::WaitUntil;

TEST_F(Hostile, ADocumentThatCannotBeSentIsItsOwnInsertErrorAndTheRestOfItsBatchArrives) {
  // 3001 documents, one of them damaged in the middle of a batch.
  std::string data = BSONBytes(Docs(1500)) + kUnterminated + BSONBytes(Docs(1500, 1500));
  dir_.Write("dump/t/a.bson", data);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--maintainInsertionOrder"},
      {"--writeConcern", "{w: 0}"},
  };
  for (const auto& extra : cases) {
    SCOPED_TRACE(extra.empty() ? "default" : extra[0]);
    std::vector<std::string> args = {"--drop"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(RunGuarded(args), 0) << log_;
    // Unacknowledged inserts may still be on their way.
    EXPECT_TRUE(WaitUntil([&] { return Count("t", "a") == 3000; })) << Count("t", "a");
    EXPECT_TRUE(Logged("error: cannot encode sequence document: document does not end with a zero byte")) << log_;
    EXPECT_TRUE(Logged("finished restoring t.a (3001 documents)")) << log_;
  }
  // Under --stopOnError it stops the collection like a server's error.
  EXPECT_EQ(RunGuarded({"--drop", "--stopOnError", "--maintainInsertionOrder"}), 1) << log_;
  EXPECT_TRUE(Logged("insertion error: cannot encode sequence document")) << log_;
  EXPECT_EQ(Count("t", "a"), 1500);
}

TEST_F(Hostile, ReachingTheOplogLimitOfAnArchiveIsSuccess) {
  server_.reset();
  StartServer({"--enable-test-commands", "--replSet", "rs0"});
  ArchiveWriter w;
  w.Entry("shop", "a").Entry("", "oplog").WritePrelude();
  w.Data("shop", "a", RawDocs(3)).End("shop", "a");
  std::vector<std::string> entries;
  for (uint32_t t = 1; t <= 6; ++t) {
    entries.push_back(*bson::Marshal(bson::D{{"ts", bson::Timestamp{t, 0}},
                                             {"h", int64_t{1}},
                                             {"v", 2},
                                             {"op", "i"},
                                             {"ns", "shop.b"},
                                             {"o", bson::D{{"_id", static_cast<int>(t)}}}}));
  }
  // The oplog in two blocks, so that the limit falls before the stream's
  // last block.
  w.Data("", "oplog", {entries.begin(), entries.begin() + 3});
  w.Data("", "oplog", {entries.begin() + 3, entries.end()});
  w.End("", "oplog");
  dir_.Write("oplog.archive", w.out);

  EXPECT_EQ(RunGuarded({"-v", "--archive=oplog.archive", "--oplogReplay", "--oplogLimit", "3"}), 0) << log_;
  EXPECT_EQ(Count("shop", "a"), 3);
  EXPECT_EQ(Count("shop", "b"), 2);
  EXPECT_TRUE(Logged("applied 2 ops")) << log_;
  EXPECT_TRUE(Logged("\tdone\n")) << log_;

  // The rest of the stream is still checked.
  std::string badSum = w.out;
  badSum[badSum.size() - 4 - 2] ^= 1;
  dir_.Write("bad.archive", badSum);
  EXPECT_EQ(RunGuarded({"--drop", "--archive=bad.archive", "--oplogReplay", "--oplogLimit", "3"}), 1) << log_;
  EXPECT_TRUE(Logged("CRC mismatch for namespace .oplog")) << log_;
}

// An archive whose namespaces all stay open until the end: every block of
// one round holds one document of each.
std::string Interleaved(int namespaces, int rounds, int32_t header) {
  ArchiveWriter w;
  w.prelude.Header.ConcurrentCollections = header;
  for (int n = 0; n < namespaces; ++n) w.Entry("many", "c" + std::to_string(n));
  w.WritePrelude();
  for (int r = 0; r < rounds; ++r) {
    for (int n = 0; n < namespaces; ++n) w.Data("many", "c" + std::to_string(n), RawDocs(1, r));
  }
  for (int n = 0; n < namespaces; ++n) w.End("many", "c" + std::to_string(n));
  return w.out;
}

TEST_F(Hostile, MoreInterleavedNamespacesThanRoutinesRestore) {
  struct Case {
    std::string name;
    int namespaces;
    int32_t header;
    std::vector<std::string> args;
  } cases[] = {
      {"no header, one routine", 6, 0, {"-j", "1"}},
      {"no header, serial", 4, 0, {"-j", "0"}},
      {"header below the namespaces", 6, 2, {}},
      // A dump with more parallel collections than the restore's cap writes
      // a header the restore does not follow all the way.
      {"header above the cap", 70, 100, {"--numInsertionWorkersPerCollection", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(session_->Run("many", bson::D{{"dropDatabase", 1}}));
    std::vector<std::string> args = {"--archive"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(RunGuarded(args, Interleaved(c.namespaces, 3, c.header)), 0) << log_;
    for (int n = 0; n < c.namespaces; ++n) EXPECT_EQ(Count("many", "c" + std::to_string(n)), 3) << n;
  }
}

TEST_F(Hostile, HugeParallelCountsStartOnlyTheThreadsThatCanWork) {
  dir_.Write("dump/shop/a.bson", BSONBytes(Docs(300)));
  dir_.Write("dump/shop/b.bson", BSONBytes(Docs(7)));
  ArchiveWriter w;
  w.Entry("arch", "a").WritePrelude();
  w.Data("arch", "a", RawDocs(50)).End("arch", "a");
  dir_.Write("one.archive", w.out);
  const std::vector<std::vector<std::string>> cases = {
      {"--drop", "-j", "200000"},
      {"--drop", "--numInsertionWorkersPerCollection", "200000"},
      // One collection: the workers take the parallel count.
      {"--drop", "-j", "200000", "-d", "shop", "-c", "a", "dump/shop/a.bson"},
      {"--drop", "-j", "200000", "--archive=one.archive"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[2]);
    ASSERT_EQ(RunGuarded(args), 0) << log_;
  }
  EXPECT_EQ(Count("shop", "a"), 300);
  EXPECT_EQ(Count("shop", "b"), 7);
  EXPECT_EQ(Count("arch", "a"), 50);
}

TEST_F(Hostile, AThreadThatCannotStartFailsTheRunInsteadOfEndingTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "limiting another user's threads needs root";
  for (int c = 0; c < 40; ++c) dir_.Write("dump/d/c" + std::to_string(c) + ".bson", BSONBytes(Docs(20)));
  // Twenty batches: the reader queues them faster than one worker sends them.
  constexpr int kLarge = 20000;
  dir_.Write("large/d/c.bson", BSONBytes(Docs(kLarge)));
  ArchiveWriter w;
  w.Entry("arch", "a").WritePrelude();
  w.Data("arch", "a", RawDocs(5)).End("arch", "a");
  dir_.Write("one.archive", w.out);
  // The dump is the tool's user's, whatever the umask made of the files'
  // modes.
  const uid_t user = testing::ThreadLimitedUser();
  ASSERT_EQ(lchown(dir_.Path().c_str(), user, user), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path())) {
    ASSERT_EQ(lchown(entry.path().c_str(), user, user), 0) << entry.path();
  }
  struct Case {
    std::vector<std::string> args;
    int maxThreads;
    std::string text;
    int status = 1;
  } cases[] = {
      {{"-j", "40"}, 12, "Failed: cannot start a restore routine: "},
      // The main thread, the interrupt watcher, the log writer, the progress
      // display, the routine and the collection's reader: no room for its
      // first worker. With room for one more, a collection whose batches wait
      // goes on with the one worker it has.
      {{"-j", "1", "--numInsertionWorkersPerCollection", "40"}, 6, ": cannot start an insertion worker: "},
      {{"-j", "1", "--numInsertionWorkersPerCollection", "40", "--dir=large"},
       7,
       "fewer insertion workers than asked for (cannot start an insertion worker: ",
       0},
      // Room for the main thread, the interrupt watcher and the log writer
      // only.
      {{"-j", "1"}, 3, "Failed: cannot start the progress display: "},
      {{"-j", "1", "--archive=one.archive"}, 3, "Failed: cannot start the archive demultiplexer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + std::to_string(c.maxThreads));
    Tool tool(WithServer(c.args), dir_.Path(), c.maxThreads);
    ASSERT_TRUE(WaitUntil([&] { return !tool.Running(); })) << tool.Log();
    EXPECT_EQ(tool.Wait(), c.status) << tool.Log();
    EXPECT_TRUE(tool.Logged(c.text)) << tool.Log();
    if (c.status == 0) {
      EXPECT_EQ(Count("d", "c"), kLarge);
      EXPECT_TRUE(tool.Logged(base::Sprintf("finished restoring d.c (%v documents)", kLarge))) << tool.Log();
    }
  }
}

// A collection whose batches wait for more workers than the address space
// has room for goes on with those it has, and the run says so once.
TEST_F(Hostile, AWorkerThatDoesNotFitTheAddressSpaceIsNotStarted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space at start than the limit allows";
#endif
  // Twenty batches each: the reader queues them faster than one worker
  // sends them.
  constexpr int kDocs = 20000;
  for (const char* c : {"a", "b"}) dir_.Write(std::string("large/d/") + c + ".bson", BSONBytes(Docs(kDocs)));
  // Far less than a further worker is allowed to leave.
  constexpr size_t kAddressSpace = size_t{64} << 20;
  Tool tool(WithServer({"-j", "1", "--numInsertionWorkersPerCollection", "4", "--dir=large"}), dir_.Path(), 0,
            kAddressSpace);
  ASSERT_TRUE(WaitUntil([&] { return !tool.Running(); })) << tool.Log();
  EXPECT_EQ(tool.Wait(), 0) << tool.Log();
  const std::string said = "fewer insertion workers than asked for (only ";
  const std::string log = tool.Log();
  ASSERT_NE(log.find(said), std::string::npos) << log;
  EXPECT_EQ(log.find(said), log.rfind(said)) << "said more than once:\n" << log;
  EXPECT_NE(log.find("MiB of address space left): collections go on with the workers they have"), std::string::npos)
      << log;
  EXPECT_EQ(Count("d", "a"), kDocs);
  EXPECT_EQ(Count("d", "b"), kDocs);
}

// Memory that runs out on any thread ends the run with a "Failed:" line that
// says so (or that a thread cannot start), and status 1, not an abort. The address space holds an archive of
// small documents restored one collection at a time, but not four
// collections of 4 MiB documents at once (each holds some of them in its
// archive input, its reader's batches and its worker's insert).
TEST_F(Hostile, RunningOutOfMemoryFailsTheRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space at start than the limit allows";
#endif
  constexpr int kCollections = 16;
  ArchiveWriter small;
  for (int c = 0; c < kCollections; ++c) small.Entry("mem", "c" + std::to_string(c));
  small.WritePrelude();
  for (int c = 0; c < kCollections; ++c)
    small.Data("mem", "c" + std::to_string(c), RawDocs(10)).End("mem", "c" + std::to_string(c));
  dir_.Write("mem.archive", small.out);
  constexpr int kLargeCollections = 4, kLargeDocs = 4;
  ArchiveWriter large;
  large.prelude.Header.ConcurrentCollections = kLargeCollections;
  for (int c = 0; c < kLargeCollections; ++c) large.Entry("large", "c" + std::to_string(c));
  large.WritePrelude();
  for (int i = 0; i < kLargeDocs; ++i) {
    const std::string doc = *bson::Marshal(bson::D{{"_id", i}, {"p", std::string(size_t{4} << 20, 'p')}});
    for (int c = 0; c < kLargeCollections; ++c) large.Data("large", "c" + std::to_string(c), {doc});
  }
  for (int c = 0; c < kLargeCollections; ++c) large.End("large", "c" + std::to_string(c));
  dir_.Write("large.archive", large.out);

  constexpr size_t kAddressSpace = size_t{64} << 20;
  for (const std::string archive : {"mem.archive", "large.archive"}) {
    SCOPED_TRACE(archive);
    const bool fits = archive == "mem.archive";
    Tool tool(WithServer({"--drop", "-j", fits ? "1" : "4", "--archive=" + archive}), dir_.Path(), 0, kAddressSpace);
    ASSERT_TRUE(WaitUntil([&] { return !tool.Running(); })) << tool.Log();
    EXPECT_EQ(tool.Wait(), fits ? 0 : 1) << tool.Log();
    EXPECT_FALSE(tool.Logged("terminate called")) << tool.Log();
    if (fits) {
      for (int c = 0; c < kCollections; ++c) EXPECT_EQ(Count("mem", "c" + std::to_string(c)), 10) << c;
    } else {
      EXPECT_TRUE(tool.Logged("Failed: ")) << tool.Log();
      // A thread whose stack finds no room is refused by the system with the
      // cause it gives for a thread limit: the run says it cannot start it.
      EXPECT_TRUE(tool.Logged("out of memory") || tool.Logged(": cannot start ")) << tool.Log();
    }
  }
}

TEST_F(Hostile, DropWaitsUntilTheMetadataHasBeenReadAndChecked) {
  Insert("shop", "a", Docs(100));
  dir_.Write("dump/shop/a.bson", BSONBytes(Docs(5, 1000)));
  const std::vector<std::string> metadata = {
      R"({"options": {"capped": tru)",                                                   // cut short
      R"({"options":{},"indexes":[{"key":{"a":1},"name":"a_1","v":BinData(9,"!!")}]})",  // no database value
  };
  for (const auto& text : metadata) {
    SCOPED_TRACE(text);
    dir_.Write("dump/shop/a.metadata.json", text);
    EXPECT_EQ(RunGuarded({"--drop"}), 1) << log_;
    EXPECT_TRUE(Logged("Failed: shop.a: error parsing metadata from dump/shop/a.metadata.json: ")) << log_;
    EXPECT_EQ(Count("shop", "a"), 100);
    EXPECT_TRUE(Sent("drop").empty());
  }
}

TEST_F(Hostile, InterruptDuringTheLastIndexBuildEndsAsACompleteRestore) {
  dir_.Write("dump/shop/a.bson", BSONBytes(Docs(5)));
  dir_.Write("dump/shop/a.metadata.json", R"({"indexes":[{"v":2,"key":{"x":1},"name":"x_1"}]})");
  // The server holds the index build until the interrupt has been taken.
  ASSERT_TRUE(session_->Run(
      "admin", bson::D{{"setTestFault", "hook"}, {"command", "createIndexes"}, {"ns", "shop.a"}, {"block", true}}));
  Tool tool(WithServer({"-j", "1"}), dir_.Path());
  auto hooks = session_->Run("admin", bson::D{{"getTestHooks", 1}, {"waitMS", 30000}});
  ASSERT_TRUE(hooks) << hooks.error().Text();
  ASSERT_EQ(*bson::Lookup(*hooks, "blocked"), bson::Value(int64_t{1})) << tool.Log();
  tool.Signal(SIGINT);
  EXPECT_TRUE(WaitUntil([&] { return tool.Logged("ending restore reads"); })) << tool.Log();
  ASSERT_TRUE(session_->Run("admin", bson::D{{"setTestFault", "clear"}}));
  ASSERT_TRUE(WaitUntil([&] { return !tool.Running(); })) << tool.Log();
  EXPECT_EQ(tool.Wait(), 0) << tool.Log();
  EXPECT_TRUE(tool.Logged("ending restore reads")) << tool.Log();
  EXPECT_TRUE(tool.Logged("\tdone\n")) << tool.Log();
  EXPECT_FALSE(tool.Logged("Failed")) << tool.Log();
  EXPECT_EQ(Count("shop", "a"), 5);
}

TEST_F(Hostile, ProgressFollowsTheDocumentsHandedToTheInserters) {
  // A file well under the size the reader takes in at once, inserted
  // slowly enough for a bar to be drawn on the way.
  std::vector<bson::D> docs;
  for (int i = 0; i < 400; ++i) docs.push_back({{"_id", i}, {"pad", std::string(500, 'p')}});
  dir_.Write("dump/shop/slow.bson", BSONBytes(docs));
  ASSERT_TRUE(session_->Run("admin", bson::D{{"setTestFault", "delay"}, {"ms", 40}}));
  ASSERT_EQ(RunGuarded({"--batchSize", "4", "-j", "1"}), 0) << log_;
  ASSERT_TRUE(session_->Run("admin", bson::D{{"setTestFault", "clear"}}));
  EXPECT_EQ(Count("shop", "slow"), 400);
  std::vector<double> shown;
  std::regex row(R"(shop\.slow\s.*\((\s*[0-9.]+)%\))");
  for (std::sregex_iterator it(log_.begin(), log_.end(), row), end; it != end; ++it) {
    shown.push_back(std::stod((*it)[1].str()));
  }
  ASSERT_FALSE(shown.empty()) << log_;
  EXPECT_LT(shown.front(), 100.0) << log_;
}

TEST_F(Hostile, WriteErrorsWithoutAMessageAreLoggedWithTheirCode) {
  dir_.Write("dump/shop/a.bson", BSONBytes(Docs(6)));
  struct Case {
    std::string name;
    bson::D reply;  // the insert reply's fields besides "n" and "ok"
    std::string logged;
  } cases[] = {
      {"no errmsg",
       {{"writeErrors", bson::A{bson::D{{"index", 0}, {"code", 11000}}}}},
       "error: unknown write error (code 11000)\n"},
      {"a number as errmsg",
       {{"writeErrors", bson::A{bson::D{{"index", 0}, {"code", 11000}, {"errmsg", 42}}}}},
       "error: unknown write error (code 11000)\n"},
      {"a write concern error without errmsg",
       {{"writeConcernError", bson::D{{"code", 64}}}},
       "error: unknown write concern error (code 64)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server that takes everything but answers each insert with the case's
    // error.
    driver::testing::FakePeer peer([&](const driver::testing::Request& r) {
      using driver::testing::Answer;
      if (r.name == "isMaster") return Answer::Doc(driver::testing::Hello(6));
      if (r.name == "insert") {
        bson::D reply = c.reply;
        reply.insert(reply.begin(), {"n", 0});
        return Answer::Ok(std::move(reply));
      }
      if (r.name == "buildInfo") return Answer::Ok({{"version", "4.0.3"}, {"versionArray", bson::A{4, 0, 3, 0}}});
      if (r.name == "listCollections" || r.name == "listIndexes") {
        return Answer::Ok(
            {{"cursor", bson::D{{"id", int64_t{0}}, {"ns", r.db + ".$cmd." + r.name}, {"firstBatch", bson::A{}}}}});
      }
      return Answer::Ok();
    });
    const int status = RunGuardedOn(peer.port(), {"--batchSize", "2", "-j", "1"});
    EXPECT_TRUE(Logged(c.logged)) << log_;
    EXPECT_FALSE(Logged("error: \n")) << log_;
    EXPECT_EQ(status, 0) << log_;
  }
}

}  // namespace
}  // namespace zarvorestore
