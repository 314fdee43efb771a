// End-to-end tests of archive streams: the built zarvorestore against the
// stand-in server, reading an archive from a file, a directory or standard input.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/archive/test_archive_writer.h"
#include "platform/driver/driver.h"
#include "testserver/harness.h"
#include "zarvorestore/main/e2e_harness.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::BSONBytes;
using testing::Docs;
using testing::TempDir;

using testing::EndToEnd;
using testing::Tool;
using testing::WaitUntil;

// An archive of shop.orders (interleaved with shop.items), legacy index
// definitions for orders, and a muted-by-filter database.
std::string ShopArchive() {
  common::archive::testing::ArchiveWriter w;
  w.prelude.Header.ConcurrentCollections = 2;
  w.Entry("shop", "system.indexes").Entry("shop", "orders").Entry("shop", "items").WritePrelude();
  w.Data("shop", "system.indexes",
         {*bson::Marshal(bson::D{{"v", 1}, {"key", bson::D{{"b", 1}}}, {"name", "b_1"}, {"ns", "shop.orders"}})});
  w.End("shop", "system.indexes");
  for (int i = 0; i < 10; ++i) {
    std::vector<std::string> orders, items;
    for (const auto& d : Docs(100, 100 * i)) orders.push_back(*bson::Marshal(d));
    for (const auto& d : Docs(3, 3 * i)) items.push_back(*bson::Marshal(d));
    w.Data("shop", "orders", orders).Data("shop", "items", items);
  }
  w.End("shop", "orders").End("shop", "items");
  return w.out;
}

TEST_F(EndToEnd, ArchiveFromAFileADirectoryAndStandardInput) {
  const std::string stream = ShopArchive();
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  dir_.Write("plain.archive", stream);
  dir_.Write("packed/archive.gz", testing::Gzip(stream));
  const Case cases[] = {
      {{"--drop", "--archive=plain.archive"}, ""},
      {{"--drop", "--gzip", "--archive=packed"}, ""},
      {{"--drop", "--archive"}, stream},
      {{"--drop", "--gzip", "--archive=-"}, testing::Gzip(stream)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ASSERT_EQ(RunTool(c.args, c.input), 0) << log_;
    EXPECT_EQ(Count("shop", "orders"), 1000);
    EXPECT_EQ(Count("shop", "items"), 30);
    EXPECT_FALSE(testing::StringSliceHas(Collections("shop"), "system.indexes"));
    auto sent = Sent("createIndexes");
    ASSERT_FALSE(sent.empty());
    const auto& index = *(*bson::Lookup(sent.back(), "indexes")->Get<bson::A>())[0].Get<bson::D>();
    EXPECT_EQ(*bson::Lookup(index, "key"), bson::Value(bson::D{{"b", 1}}));
    EXPECT_TRUE(Logged("\tdone\n"));
  }
}

TEST_F(EndToEnd, ArchiveMetadataGivesOptionsAndIndexes) {
  common::archive::testing::ArchiveWriter w;
  w.Entry("shop", "orders",
          R"({"options":{"capped":true,"size":{"$numberLong":"1048576"}},)"
          R"("indexes":[{"v":2,"key":{"_id":1},"name":"_id_","ns":"old.orders"},)"
          R"({"v":2,"key":{"b":1,"a":-1},"name":"b_1_a_-1","ns":"old.orders"}]})")
      .WritePrelude();
  std::vector<std::string> docs;
  for (const auto& d : Docs(5)) docs.push_back(*bson::Marshal(d));
  w.Data("shop", "orders", docs).End("shop", "orders");
  dir_.Write("meta.archive", w.out);

  ASSERT_EQ(RunTool({"--archive=meta.archive"}), 0) << log_;
  EXPECT_EQ(Count("shop", "orders"), 5);
  auto created = Sent("create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], (bson::D{{"create", "orders"}, {"capped", true}, {"size", int64_t{1048576}}}));
  auto sent = Sent("createIndexes");
  ASSERT_EQ(sent.size(), 1u);
  const auto& indexes = *bson::Lookup(sent[0], "indexes")->Get<bson::A>();
  ASSERT_FALSE(indexes.empty());
  bool found = false;
  for (const auto& v : indexes) {
    const auto& index = *v.Get<bson::D>();
    EXPECT_EQ(*bson::Lookup(index, "ns"), bson::Value("shop.orders"));
    EXPECT_EQ(bson::Lookup(index, "v"), nullptr);  // dropped without --keepIndexVersion
    found |= *bson::Lookup(index, "name") == bson::Value("b_1_a_-1");
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(Logged("\tdone\n"));
}

TEST_F(EndToEnd, DamagedArchivesFailWithoutHanging) {
  const std::string stream = ShopArchive();
  std::string badMagic = stream;
  badMagic[0] = 'x';
  std::string badSum = stream;
  // The last end block's checksum: its int64 value sits right before the
  // closing null byte of its header and the terminator.
  badSum[badSum.size() - 4 - 2] ^= 1;
  struct Case {
    std::string name, stream, text;
  };
  const Case cases[] = {
      {"bad magic", badMagic, "Failed: stream or file does not appear to be a zarvodump archive"},
      {"cut", stream.substr(0, stream.size() * 2 / 3),
       "Failed: corruption found in archive; ParserConsumer.BodyBSON() ( corruption found in archive; read bson"},
      {"checksum", badSum,
       "Failed: corruption found in archive; ParserConsumer.HeaderBSON() ( CRC mismatch for "
       "namespace shop.items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunTool({"--archive"}, c.stream), 1) << log_;
    EXPECT_TRUE(Logged(c.text)) << log_;
    EXPECT_FALSE(Logged("\tdone\n"));
  }
}

TEST_F(EndToEnd, ArchiveMetadataNestedAsDeepAsTheDecoderAllowsFailsWithoutCrashing) {
  // The metadata is decoded on a restore routine's thread, whose stack is
  // kept small: the deepest metadata the decoder takes must fit in it. The
  // server then refuses options nested that deep; one level more the decoder
  // refuses.
  struct Case {
    int levels;  // of the whole metadata document
    std::string error;
  };
  const Case cases[] = {
      {1000,
       "Failed: deep.c: error creating collection deep.c: error running create command: bson: documents "
       "nested too deep"},
      {1001,
       "Failed: deep.c: error parsing metadata from archive 'deep.archive': json: containers nested deeper "
       "than 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    // {"options":{"validator":{"v":{"v":...1...}}}}: the document and its
    // options are two levels.
    const int chain = c.levels - 2;
    std::string validator;
    for (int i = 0; i < chain; ++i) validator += R"({"v":)";
    validator += "1" + std::string(static_cast<size_t>(chain), '}');
    common::archive::testing::ArchiveWriter w;
    w.Entry("deep", "c", R"({"options":{"validator":)" + validator + R"(},"indexes":[]})").WritePrelude();
    w.Data("deep", "c", {*bson::Marshal(bson::D{{"_id", 1}})}).End("deep", "c");
    dir_.Write("deep.archive", w.out);
    EXPECT_EQ(RunTool({"-vvvv", "--archive=deep.archive"}), 1) << log_.substr(0, 2000);
    EXPECT_TRUE(Logged(c.error)) << log_.substr(0, 2000);
  }
}

// This process's address space now, in bytes (its VmSize), or -1.
int64_t OwnAddressSpace() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoll(line.substr(7)) * 1024;
  }
  return -1;
}

// Runs the tool to its end in a child whose address space may not grow past
// `limit` bytes; its standard error is left in `log`. A tool still running
// after two minutes (one that ran out of room may hang instead of failing)
// is killed: its status is then 128 + SIGKILL.
int RunWithinAddressSpace(int64_t limit, std::vector<std::string> args, const std::string& cwd, std::string* log) {
  const std::string logPath = cwd + "/limited.log";
  // Another build of the tool may be put under the same tests.
  const char* binary = getenv("ZARVORESTORE_UNDER_TEST");
  args.insert(args.begin(), binary && *binary ? binary : ZARVORESTORE_BINARY);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int err = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // glibc reserves 64 MiB of address space for each malloc arena it makes,
    // up to eight per core, as threads meet on a busy machine: what the tool
    // itself keeps is measured with one.
    setenv("MALLOC_ARENA_MAX", "1", 1);
    rlimit as{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0 ||
        setrlimit(RLIMIT_AS, &as) != 0) {
      _exit(126);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ostringstream text;
  text << std::ifstream(logPath).rdbuf();
  *log = text.str();
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST_F(EndToEnd, ArchiveOfThousandsOfNamespacesRestoresWithinALimitedAddressSpace) {
  // The archive a dump of many small collections with -j 1 writes: one
  // namespace after another. Whatever a restore keeps of each namespace once
  // it has ended adds up: at a megabyte each, 1,000 namespaces would need a
  // gigabyte.
  constexpr int kNamespaces = 1000;
  common::archive::testing::ArchiveWriter w;
  w.prelude.Header.ConcurrentCollections = 1;
  for (int i = 0; i < kNamespaces; ++i) w.Entry("many", "c" + std::to_string(i));
  w.WritePrelude();
  for (int i = 0; i < kNamespaces; ++i) {
    const std::string c = "c" + std::to_string(i);
    w.Data("many", c, {*bson::Marshal(bson::D{{"_id", i}})}).End("many", c);
  }
  dir_.Write("many.archive", w.out);

  // A sanitizer build reserves terabytes of shadow memory before main, which
  // count against the limit as well: the limit is this test's own address
  // space, which holds the same reservations (and more of its own), plus a
  // budget. The address sanitizer's build needs some 350 MiB of it (most of
  // it the freed memory it holds back to catch late uses); a plain build
  // gets the test's own size on top, still far below what keeping each
  // namespace's buffers would take.
  constexpr int64_t kBudget = int64_t{512} << 20;
  const int64_t own = OwnAddressSpace();
  ASSERT_GT(own, 0);
  std::string log;
  int status =
      RunWithinAddressSpace(own + kBudget, WithServer({"-j", "4", "--archive=many.archive"}), dir_.Path(), &log);
  ASSERT_EQ(status, 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_EQ(Collections("many").size(), static_cast<size_t>(kNamespaces));
  // Each collection's closing line: "finished restoring many.cN (1 document)".
  size_t finished = 0;
  for (size_t at = 0; (at = log.find(" (1 document)\n", at)) != std::string::npos; ++at) ++finished;
  EXPECT_EQ(finished, static_cast<size_t>(kNamespaces));
}

// An archive whose header asks for many collections at once, from a dump of
// many small collections with a high -j: its namespaces interleave as many at
// a time. Restored with default options, each open namespace gets a routine
// (and the header raises the insertion workers to as many), but a collection
// whose documents fit one batch runs one worker, and no routine holds a read
// buffer its archive input never reads through; the limits below hold that,
// and not one worker per collection asked for (some 1,000 threads, a
// gigabyte of stacks and half a gigabyte of buffers).
TEST_F(EndToEnd, ArchiveOfAHighParallelDumpRestoresWithDefaultOptionsWithinLimits) {
  constexpr int kNamespaces = 200, kOpen = 32, kDocs = 10;
  auto name = [](int i) { return "c" + std::to_string(i); };
  auto archiveOf = [&](const std::string& db) {
    common::archive::testing::ArchiveWriter w;
    w.prelude.Header.ConcurrentCollections = kOpen;
    for (int i = 0; i < kNamespaces; ++i) w.Entry(db, name(i));
    w.WritePrelude();
    for (int first = 0; first < kNamespaces; first += kOpen) {
      const int end = std::min(first + kOpen, kNamespaces);
      for (int i = first; i < end; ++i) {
        std::vector<std::string> docs;
        for (const auto& d : Docs(kDocs, i * kDocs)) docs.push_back(*bson::Marshal(d));
        w.Data(db, name(i), docs);
      }
      for (int i = first; i < end; ++i) w.End(db, name(i));
    }
    return dir_.Write(db + ".archive", w.out);
  };

  struct Case {
    const char* db;
    int maxThreads;         // 0: not limited
    int64_t addressBudget;  // above the test's own size; 0: not limited
  } cases[] = {
      // The routines, their readers and one worker each, the
      // demultiplexer, the progress display, the log writer and the
      // interrupt watcher: about a hundred.
      {"threads", 200, 0},
  // Half a gigabyte: what the run needs is a fraction of it, but a
  // routine's read buffer each (16 MiB) and a worker's stack each (1 MiB)
  // for the collections under way take more. A sanitizer's stacks are
  // four times as large and it holds freed memory back.
#if defined(__SANITIZE_ADDRESS__)
      {"space", 0, int64_t{1536} << 20},
#else
      {"space", 0, int64_t{512} << 20},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    const std::string archive = archiveOf(c.db);
    const std::vector<std::string> args = WithServer({"--archive=" + archive});
    int status = -1;
    std::string log;
    if (c.maxThreads > 0) {
      if (geteuid() != 0) {
        std::cout << "skipped: limiting another user's threads needs root\n";
        continue;
      }
      const uid_t user = testing::ThreadLimitedUser();
      ASSERT_EQ(lchown(dir_.Path().c_str(), user, user), 0);
      ASSERT_EQ(lchown(archive.c_str(), user, user), 0);
      Tool tool(args, dir_.Path(), c.maxThreads);
      status = tool.Wait();
      log = tool.Log();
    } else {
      const int64_t own = OwnAddressSpace();
      ASSERT_GT(own, 0);
      status = RunWithinAddressSpace(own + c.addressBudget, args, dir_.Path(), &log);
    }
    ASSERT_EQ(status, 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(Collections(c.db).size(), static_cast<size_t>(kNamespaces));
    for (int i = 0; i < kNamespaces; ++i) EXPECT_EQ(Count(c.db, name(i)), kDocs) << name(i);
    EXPECT_NE(log.find(base::Sprintf("setting number of parallel collections to number of parallel collections in "
                                     "archive (%v)",
                                     kOpen)),
              std::string::npos)
        << log.substr(0, 2000);
  }
}

}  // namespace
}  // namespace zarvorestore
