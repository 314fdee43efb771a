// End-to-end tests of dumps that fail or are cut off: the built zarvodump
// against the stand-in server with injected faults, its archive read back by
// the built zarvorestore. A dump that did not complete must never read as
// complete, the first failure must end the run at once, and a run that cannot
// start its threads must fail like any other run.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testserver/harness.h"
#include "zarvodump/main/archive_content.h"
#include "zarvodump/main/testing_tool.h"

namespace zarvodump::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kCollections = 6;
// More than a first batch (101 documents): each copy asks for more.
constexpr int kDocs = 300;

// Waits up to the time-out for a condition.
template <typename F>
bool WaitUntil(F done, std::chrono::seconds timeout = 60s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A stand-in server with test commands, holding collections d.c0 to d.c5 of
// kDocs documents each (of about 200 bytes, or of `pad` and a few more).
class Source {
 public:
  explicit Source(int collections = kCollections, int docs = kDocs, std::vector<std::string> serverArgs = {},
                  size_t pad = 200) {
    serverArgs.push_back("--enable-test-commands");
    auto p = testserver::Process::Start(serverArgs);
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return;
    }
    process.emplace(std::move(*p));
    session.emplace(Dial(*process));
    for (int c = 0; c < collections; ++c) {
      for (int i = 0; i < docs; ++i) {
        base::Error err =
            session->C("d", "c" + std::to_string(c)).Insert(bson::D{{"_id", i}, {"pad", std::string(pad, 'x')}});
        if (err) ADD_FAILURE() << err.Text();
      }
    }
  }
  static driver::Session Dial(const testserver::Process& p) {
    driver::DialInfo info;
    info.addrs = {p.Address()};
    info.direct = true;
    auto s = driver::Dial(info);
    EXPECT_TRUE(s) << s.error().Text();
    return std::move(*s);
  }
  void Fault(const bson::D& cmd) {
    auto r = session->Run("admin", cmd);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // A hook that holds the next getMore on the namespace until released.
  void HoldGetMore(const std::string& ns) {
    Fault(bson::D{{"setTestFault", "hook"}, {"command", "getMore"}, {"ns", ns}, {"block", true}});
  }
  void FailGetMore(const std::string& ns) {
    Fault(bson::D{{"setTestFault", "hook"}, {"command", "getMore"}, {"ns", ns}, {"errmsg", "injected failure"}});
  }
  // A hook that holds a getMore on the namespace (the next, or the one after
  // `after` more) until released, and then fails it.
  void HoldThenFailGetMore(const std::string& ns, int after = 0) {
    Fault(bson::D{{"setTestFault", "hook"},
                  {"command", "getMore"},
                  {"ns", ns},
                  {"after", after},
                  {"block", true},
                  {"errmsg", "injected failure"}});
  }
  // Waits until every hook has fired (a holding one once it holds).
  void WaitForHooks() {
    auto r = session->Run("admin", bson::D{{"getTestHooks", 1}, {"waitMS", 60000}});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Lets held commands go on; a stopped server holds nothing, so its answer
  // does not matter.
  void Release() {
    base::IgnoreError(session->Run("admin", bson::D{{"setTestFault", "release"}}), "nothing else to release");
  }
  std::vector<std::string> Args(std::vector<std::string> more) const {
    more.insert(more.begin(), {"--host", "127.0.0.1", "--port", std::to_string(process->Port())});
    return more;
  }

  std::optional<testserver::Process> process;
  std::optional<driver::Session> session;
};

// Runs zarvorestore --archive on the archive's bytes, from the file or
// through a named pipe into its standard input, into a fresh server.
struct RestoreResult {
  int status;
  std::string log;
};
RestoreResult RestoreArchive(const TempDir& dir, const std::string& archive, bool gzip, bool fromPipe) {
  auto target = testserver::Process::Start();
  EXPECT_TRUE(target) << target.error().Text();
  std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(target->Port())};
  if (gzip) args.push_back("--gzip");
  if (!fromPipe) {
    args.push_back("--archive=" + archive);
    Program restore(ZARVORESTORE_BINARY, args, dir.Path());
    int status = restore.Wait();
    return {status, restore.Err()};
  }
  std::string fifo = dir.Path("restore.fifo");
  ::unlink(fifo.c_str());
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  args.push_back("--archive");
  std::string bytes = ReadFile(archive);
  std::thread feed([&] {
    // Opening waits for the reader; a reader that stops early ends the feed.
    int fd = open(fifo.c_str(), O_WRONLY);
    for (size_t off = 0; fd >= 0 && off < bytes.size();) {
      ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
  });
  Program restore(ZARVORESTORE_BINARY, args, dir.Path(), "", fifo);
  int status = restore.Wait();
  feed.join();
  return {status, restore.Err()};
}

// Each way a dump can end before its collections are complete, plain and
// under --gzip: the dump fails, and every restore of what it wrote fails too
// (status 1), naming the collection that was cut off, whether it reads the
// file or a pipe. Before, the cut collection got an end block whose checksum
// matched the part written, and the restore took that part for all of it.
TEST(CutArchives, EveryRestoreOfAnUnfinishedDumpFails) {
  ::signal(SIGPIPE, SIG_IGN);
  enum class Cut { kInterrupt, kFailingGetMore, kServerKilled, kDumpKilled };
  struct Case {
    const char* name;
    Cut cut;
    std::vector<std::string> args;
    int dumpStatus;
    // Under --gzip a dump killed mid-stream leaves a stream cut inside its
    // compressed data: the restore fails on the cut, before it could see
    // which collection is missing.
    bool gzipNamesTheCollection;
  } cases[] = {
      {"interrupt, one routine", Cut::kInterrupt, {"-j", "1"}, 4, true},
      {"interrupt, eight routines", Cut::kInterrupt, {"-j", "8"}, 4, true},
      {"a failing getMore among several collections", Cut::kFailingGetMore, {"-j", "4"}, 1, true},
      {"the server killed", Cut::kServerKilled, {"-j", "1"}, 1, true},
      {"the dump killed", Cut::kDumpKilled, {"-j", "1"}, 128 + SIGKILL, false},
  };
  for (const Case& c : cases) {
    for (bool gzip : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (gzip ? ", gzip" : ""));
      Source source;
      ASSERT_TRUE(source.session);
      TempDir dir;
      std::string archive = dir.Path("dump.archive");
      std::vector<std::string> args = With(c.args, {"--archive=" + archive});
      if (gzip) args.push_back("--gzip");
      if (c.cut == Cut::kFailingGetMore) source.FailGetMore("d.c3");
      else source.HoldGetMore("d.c3");
      Program dump(ZARVODUMP_BINARY, source.Args(args), dir.Path());
      if (c.cut != Cut::kFailingGetMore) {
        source.WaitForHooks();
        switch (c.cut) {
          case Cut::kInterrupt: dump.Signal(SIGINT); break;
          case Cut::kServerKilled: source.process->Stop(); break;
          case Cut::kDumpKilled: dump.Signal(SIGKILL); break;
          case Cut::kFailingGetMore: break;
        }
        // An interrupt is taken on the dump's own signal thread: once it is,
        // the held read goes on (how a dump cuts off a read that waits is
        // another test's). Released earlier, the copy could end whole first.
        if (c.cut == Cut::kInterrupt) {
          EXPECT_TRUE(dump.WaitForLog("signal received; shutting down")) << dump.Err();
        }
        if (c.cut != Cut::kServerKilled) source.Release();
      }
      EXPECT_EQ(dump.Wait(), c.dumpStatus) << dump.Err();
      if (c.cut != Cut::kDumpKilled) {
        EXPECT_TRUE(dump.Logged("Failed: ")) << dump.Err();
      }
      EXPECT_FALSE(dump.Logged("done dumping d.c3")) << dump.Err();

      for (bool fromPipe : {false, true}) {
        SCOPED_TRACE(fromPipe ? "restored from a pipe" : "restored from the file");
        RestoreResult r = RestoreArchive(dir, archive, gzip, fromPipe);
        EXPECT_EQ(r.status, 1) << r.log;
        EXPECT_NE(r.log.find("Failed: "), std::string::npos) << r.log;
        if (c.gzipNamesTheCollection || !gzip) {
          EXPECT_NE(r.log.find("unfinished"), std::string::npos) << r.log;
          EXPECT_NE(r.log.find("d.c3"), std::string::npos) << r.log;
        }
      }
    }
  }
}

// The first failure ends the run at once: a collection whose getMore fails
// while another copy waits on a server that does not answer, or an interrupt
// while every copy waits, ends the dump with its "Failed:" line although the
// server never answers the waiting reads (it holds them until the test ends).
TEST(FirstFailure, EndsTheRunWhileOtherReadsWait) {
  struct Case {
    const char* name;
    bool interrupt;
    std::vector<std::string> args;
    int status;
    const char* failed;
  } cases[] = {
      {"a failed collection beside a waiting one", false, {"-j", "2"}, 1, "Failed: error reading collection: "},
      {"a failed collection beside a waiting one, archive",
       false,
       {"-j", "2", "--archive=out.archive"},
       1,
       "Failed: error reading collection: "},
      {"an interrupt while the reads wait", true, {"-j", "2"}, 4, "Failed: received termination signal"},
      {"an interrupt while the reads wait, archive",
       true,
       {"-j", "2", "--archive=out.archive", "--gzip"},
       4,
       "Failed: received termination signal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source source(2);
    ASSERT_TRUE(source.session);
    TempDir dir;
    source.HoldGetMore("d.c0");
    if (c.interrupt) source.HoldGetMore("d.c1");
    else source.FailGetMore("d.c1");
    Program dump(ZARVODUMP_BINARY, source.Args(c.args), dir.Path());
    source.WaitForHooks();
    if (c.interrupt) dump.Signal(SIGINT);
    bool ended = WaitUntil([&] { return dump.Ended(); }, 30s);
    source.Release();
    ASSERT_TRUE(ended) << "the dump still waits for the held read\n" << dump.Err();
    EXPECT_EQ(dump.Wait(), c.status) << dump.Err();
    EXPECT_TRUE(dump.Logged(c.failed)) << dump.Err();
  }
}

// Waits until the pipe (or FIFO) read from fd is full, so that its writer
// waits: every page of it is taken, the last one but a small write's bytes.
bool WaitUntilFull(int fd) {
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  return WaitUntil([&] {
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 && queued > capacity - 4096;
  });
}

// An output that takes nothing (a reader that stalls, here a pipe or a FIFO
// nobody reads) keeps neither the first failure nor a second signal from
// ending the run: a failed copy ends it with its "Failed:" line and status 1,
// also when that copy's own writer waits on the output; a second signal
// (SIGINT, SIGTERM or SIGHUP, in any mix) with status 4, and so does the first
// alone after a while; all while the archive writer, or the copy to standard
// output, still waits on the output. Before, the failed copy waited to end its
// archive namespace, a failed read whose writer waited was never reported,
// and the forced end waited to flush the standard output that the writer held.
TEST(FirstFailure, EndsTheRunWhileTheOutputTakesNothing) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool fifo;                 // the archive goes to a named FIFO, not standard output
    std::vector<int> signals;  // none: the copy of d.c1 fails
    int status;
    std::vector<std::string> lines;  // one of them ends the log
    // Each collection's documents, larger than a pipe holds; with documents
    // this large, the failing copy itself waits on the output: its batches
    // reach the output before the getMore that fails (counted from 0).
    int docs = 2000;
    size_t pad = 200;
    int failingGetMore = 0;
  } cases[] = {
      {"a failed copy, the archive on standard output",
       {"-j", "2", "--archive"},
       false,
       {},
       1,
       {"Failed: error reading collection: "}},
      {"a failed copy, the archive into a FIFO", {"-j", "2"}, true, {}, 1, {"Failed: error reading collection: "}},
      // The first signal alone ends an archive dump once its output has
      // stalled for a while; the second comes sooner as a rule.
      {"two SIGINTs, the archive on standard output",
       {"-j", "2", "--archive"},
       false,
       {SIGINT, SIGINT},
       4,
       {"second signal received; forcefully terminating zarvodump", "Failed: received termination signal"}},
      {"two SIGTERMs, the archive on standard output",
       {"-j", "2", "--archive"},
       false,
       {SIGTERM, SIGTERM},
       4,
       {"second signal received; forcefully terminating zarvodump", "Failed: received termination signal"}},
      {"SIGINT then SIGHUP, one collection on standard output",
       {"-d", "d", "-c", "c0", "--out", "-"},
       false,
       {SIGINT, SIGHUP},
       4,
       {"second signal received; forcefully terminating zarvodump"}},
      // As for the archive, the first signal alone ends the dump once the
      // copy's write has lasted a while.
      {"one SIGINT, one collection on standard output",
       {"-d", "d", "-c", "c0", "--out", "-"},
       false,
       {SIGINT},
       4,
       {"Failed: received termination signal"}},
      // The first batch (101 documents) is more than the copy hands its writer
      // at once, so the writer waits on standard output when the read fails.
      {"a failed copy, the collection on standard output, its writer waiting on it",
       {"-d", "d", "-c", "c1", "--out", "-"},
       false,
       {},
       1,
       {"Failed: error reading collection: "},
       200,
       16 * 1024},
      // The second getMore fails while the writer waits on standard output
      // with documents of the first reply still to hand over: the server's
      // answer, asked for ahead of time, is read only beyond them.
      {"a failed read-ahead, the collection on standard output",
       {"-d", "d", "-c", "c1", "--out", "-"},
       false,
       {},
       1,
       {"Failed: error reading collection: "},
       1300,
       16 * 1024,
       1},
      // 16 MiB of the collection before the second getMore: the archive input
      // hands the multiplexer its batch and waits for it when the read fails.
      {"a failed copy, the archive on standard output, its batch waiting on it",
       {"-d", "d", "-c", "c1", "--archive"},
       false,
       {},
       1,
       {"Failed: error reading collection: "},
       1300,
       16 * 1024,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source source(2, c.docs, {}, c.pad);
    ASSERT_TRUE(source.session);
    TempDir dir;
    if (c.signals.empty()) source.HoldThenFailGetMore("d.c1", c.failingGetMore);
    std::vector<std::string> args = c.args;
    int fifo = -1;
    if (c.fifo) {
      std::string path = dir.Path("archive.fifo");
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      fifo = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // a reader that never reads
      ASSERT_GE(fifo, 0);
      args.push_back("--archive=" + path);
    }
    Program dump(ZARVODUMP_BINARY, source.Args(args), dir.Path(), c.fifo ? "" : kUnreadPipe);
    EXPECT_TRUE(WaitUntilFull(c.fifo ? fifo : dump.StdoutPipe())) << dump.Err();
    if (c.signals.empty()) {
      source.WaitForHooks();
      source.Release();
    } else {
      dump.Signal(c.signals[0]);
      EXPECT_TRUE(dump.WaitForLog("signal received; shutting down zarvodump")) << dump.Err();
      for (size_t i = 1; i < c.signals.size(); ++i) dump.Signal(c.signals[i]);
    }
    bool ended = WaitUntil([&] { return dump.Ended(); }, 30s);
    if (fifo >= 0) close(fifo);
    EXPECT_TRUE(ended) << "the dump still waits for its output\n" << dump.Err();
    if (!ended) continue;
    EXPECT_EQ(dump.Wait(), c.status) << dump.Err();
    std::string log = dump.Err();
    std::string last = log.substr(0, log.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    bool known = false;
    for (const std::string& line : c.lines) known = known || last.find(line) != std::string::npos;
    EXPECT_TRUE(known) << log;
  }
}

// A stand-in replica-set member whose oplog rolls past the dump's start point
// while the oplog is copied: the copy takes every entry it finds, and only the
// check after it learns that entries were lost.
class RollingOplog {
 public:
  RollingOplog() {
    auto p = testserver::Process::Start({"--replSet", "rs0", "--enable-test-commands"});
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return;
    }
    process.emplace(std::move(*p));
    driver::Session session = Source::Dial(*process);
    for (int i = 0; i < 20; ++i) {
      base::Error err = session.C("d", "c").Insert(bson::D{{"_id", i}});
      if (err) ADD_FAILURE() << err.Text();
    }
    // The finds on the oplog: its newest entry (the start), the first check,
    // the copy and the second check. Before the first check one entry is
    // written (the copy takes it); before the second, one more, and the
    // oplog is trimmed to it.
    auto insert = [](int id) { return bson::A{bson::D{{"op", "i"}, {"ns", "d.c"}, {"o", bson::D{{"_id", id}}}}}; };
    for (const bson::D& hook :
         {bson::D{{"after", 1}, {"ops", insert(100)}}, bson::D{{"after", 3}, {"ops", insert(101)}, {"keepOplog", 1}}}) {
      bson::D cmd{{"setTestFault", "hook"}, {"command", "find"}, {"ns", "local.oplog.rs"}};
      cmd.insert(cmd.end(), hook.begin(), hook.end());
      auto r = session.Run("admin", cmd);
      EXPECT_TRUE(r) << r.error().Text();
    }
  }
  std::vector<std::string> Args(std::vector<std::string> more) const {
    more.insert(more.begin(), {"--host", "127.0.0.1", "--port", std::to_string(process->Port()), "--oplog"});
    return more;
  }

  std::optional<testserver::Process> process;
};

// The oplog's second check fails: the dump ends as before (status 1, the
// overflow message), and what it wrote never replays as a complete oplog:
// the archive's oplog namespace gets no end block, so a restore of the file
// or of the pipe fails naming it, and a dump folder keeps no oplog.bson.
// Before, the check came after the oplog was ended as complete, and each of
// these restores replayed it with status 0.
TEST(Oplog, EntriesLostWhileTheOplogIsCopiedNeverRestoreAsComplete) {
  ::signal(SIGPIPE, SIG_IGN);
  enum class Into { kArchiveFile, kPipe, kFolder };
  struct Case {
    const char* name;
    Into into;
    bool gzip;
    const char* restoreFails;  // in the restore's log
  } cases[] = {
      {"an archive file", Into::kArchiveFile, false, "contained files were unfinished ([.oplog])"},
      {"a pipe into the restore", Into::kPipe, false, "contained files were unfinished ([.oplog])"},
      {"a pipe into the restore, gzip", Into::kPipe, true, "contained files were unfinished ([.oplog])"},
      {"a dump folder", Into::kFolder, false, "/oplog.bson file to replay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RollingOplog source;
    ASSERT_TRUE(source.process);
    auto target = testserver::Process::Start();
    ASSERT_TRUE(target) << target.error().Text();
    TempDir dir;
    std::vector<std::string> dumpArgs,
        restoreArgs = {"--host", "127.0.0.1", "--port", std::to_string(target->Port()), "--oplogReplay"};
    if (c.gzip) {
      dumpArgs.push_back("--gzip");
      restoreArgs.push_back("--gzip");
    }
    std::string fifo;
    switch (c.into) {
      case Into::kArchiveFile:
        dumpArgs.push_back("--archive=" + dir.Path("dump.archive"));
        restoreArgs.push_back("--archive=" + dir.Path("dump.archive"));
        break;
      case Into::kPipe:
        fifo = dir.Path("archive.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        dumpArgs.push_back("--archive");
        restoreArgs.push_back("--archive");
        break;
      case Into::kFolder:
        dumpArgs.push_back("--out=" + dir.Path("dump"));
        restoreArgs.push_back(dir.Path("dump"));
        break;
    }
    Program dump(ZARVODUMP_BINARY, source.Args(dumpArgs), dir.Path(), fifo);
    std::optional<Program> restore;
    if (c.into == Into::kPipe) restore.emplace(ZARVORESTORE_BINARY, restoreArgs, dir.Path(), "", fifo);
    EXPECT_EQ(dump.Wait(), 1) << dump.Err();
    EXPECT_TRUE(
        dump.Logged("Failed: oplog overflow: zarvodump was unable to capture all new oplog entries during execution"))
        << dump.Err();
    EXPECT_TRUE(dump.Logged("\tdumped 1 oplog entry")) << dump.Err();
    if (c.into == Into::kFolder) {
      EXPECT_TRUE(fs::exists(dir.Path("dump/d/c.bson")));
      EXPECT_FALSE(fs::exists(dir.Path("dump/oplog.bson")));
    }
    if (!restore) restore.emplace(ZARVORESTORE_BINARY, restoreArgs, dir.Path());
    EXPECT_EQ(restore->Wait(), 1) << restore->Err();
    EXPECT_TRUE(restore->Logged("Failed: ")) << restore->Err();
    EXPECT_TRUE(restore->Logged(c.restoreFails)) << restore->Err();
  }
}

// A parallel count far above the collections starts no more routines than
// there are collections to copy, and a thread that cannot start ends the run
// with a "Failed:" line and status 1 instead of ending the process.
TEST(Threads, RoutinesAreBoundedAndAThreadThatCannotStartFailsTheRun) {
  // Users and the auth-schema version make special intents, which are not
  // copied in parallel.
  Source source(3, 5, {"--user", "u:p"});
  ASSERT_TRUE(source.session);
  TempDir dir;
  {
    Program dump(ZARVODUMP_BINARY, source.Args({"-v", "-j", "200000", "--archive=all.archive"}), dir.Path());
    EXPECT_EQ(dump.Wait(), 0) << dump.Err();
    EXPECT_TRUE(dump.Logged("dumping up to 3 collections in parallel")) << dump.Err();
  }
  if (geteuid() != 0) GTEST_SKIP() << "limiting another user's threads needs root";
  Source many(40, 5);
  ASSERT_TRUE(many.session);
  TempDir out;
  ASSERT_EQ(chmod(out.Path().c_str(), 0777), 0);
  struct Case {
    std::string output;
    int maxThreads;
    std::string text;
  } cases[] = {
      {"--out=" + out.Path("dump"), 12, "cannot start "},
      {"--archive=/dev/null", 12, "cannot start "},
      // Room for the main thread, the interrupt watcher and the log writer
      // only.
      {"--out=" + out.Path("dump"), 3, "Failed: cannot start the progress display: "},
      {"--archive=/dev/null", 3, "Failed: cannot start the archive writer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " " + std::to_string(c.maxThreads));
    Program dump(ZARVODUMP_BINARY, many.Args({"-j", "40", "-d", "d", c.output}), "/", "/dev/null", "", c.maxThreads);
    EXPECT_EQ(dump.Wait(), 1) << dump.Err();
    EXPECT_TRUE(dump.Logged("Failed: ")) << dump.Err();
    EXPECT_TRUE(dump.Logged(c.text)) << dump.Err();
  }
  // No thread at all: the first, the interrupt watcher, fails either tool's
  // run instead of aborting it.
  for (const std::string& binary : {std::string(ZARVODUMP_BINARY), std::string(ZARVORESTORE_BINARY)}) {
    SCOPED_TRACE(binary);
    Program tool(binary, many.Args({"-d", "d"}), "/", "/dev/null", "", 1);
    EXPECT_EQ(tool.Wait(), 1) << tool.Err();
    EXPECT_TRUE(tool.Logged("Failed: cannot start the interrupt watcher: ")) << tool.Err();
  }
}

// Memory that runs out on any thread ends the run with a "Failed:" line that
// says so, and status 1, not an abort; the archive is left without the end
// blocks of the collections under way. The address space holds one copy into
// an archive (each copy holds a 16 MiB buffer there) but not four.
TEST(Memory, RunningOutFailsTheRunAndLeavesTheArchiveUnfinished) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space at start than the limit allows";
#endif
  constexpr int kSmallCollections = 16;
  Source source(kSmallCollections, 10);
  ASSERT_TRUE(source.session);
  TempDir dir;
  constexpr size_t kAddressSpace = size_t{64} << 20;
  for (const std::string parallel : {"1", "4"}) {
    SCOPED_TRACE(parallel);
    const bool fits = parallel == "1";
    Program dump(ZARVODUMP_BINARY, source.Args({"-j", parallel, "-d", "d", "--archive=out.archive"}), dir.Path(), "",
                 "", 0, kAddressSpace);
    EXPECT_EQ(dump.Wait(), fits ? 0 : 1) << dump.Err();
    EXPECT_FALSE(dump.Logged("terminate called")) << dump.Err();
    ArchiveContent archive = Parse(ReadFile(dir.Path("out.archive")));
    int ended = 0;
    for (const auto& [ns, n] : archive.ends) ended += n;
    if (fits) {
      EXPECT_EQ(ended, kSmallCollections);
    } else {
      EXPECT_TRUE(dump.Logged("Failed: ")) << dump.Err();
      // Or a thread found no room for its stack, which the system reports
      // as it reports a refused thread.
      EXPECT_TRUE(dump.Logged("out of memory") || dump.Logged("Failed: cannot start the ")) << dump.Err();
      EXPECT_LT(ended, kSmallCollections);
    }
  }
}

// A throttled reader of a pipe: takes what the program writes at about
// `bytesPerSecond` until stopped.
class SlowReader {
 public:
  SlowReader(int fd, size_t bytesPerSecond) {
    reader_ = std::thread([this, fd, bytesPerSecond] {
      std::vector<char> buf(16 * 1024);
      auto pause = std::chrono::microseconds(1'000'000 * buf.size() / bytesPerSecond);
      auto next = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        next += pause;
        std::this_thread::sleep_until(next);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) continue;
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) return;
        taken_ += static_cast<size_t>(n);
      }
    });
  }
  size_t Taken() const { return taken_.load(); }
  ~SlowReader() {
    stop_.store(true);
    reader_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> taken_{0};
  std::thread reader_;
};

// An interrupt of an archive dump whose output moves slowly reads as an
// interrupt: status 4 and "received termination signal", however long a
// copy waits behind the others' batches while the output takes them. Before,
// a copy that waited more than the grace behind two others' batches counted
// as stalled, the run gave up on it, and the unfinished inputs made the run a
// failure (status 1, "Mux ending but selectCases still open").
TEST(FirstFailure, AnInterruptBehindAnOutputThatMovesSlowlyIsAnInterrupt) {
  ::signal(SIGPIPE, SIG_IGN);
  // Three collections of a little more than an archive batch (16 MiB) each,
  // read at 4.5 MB/s: one batch takes under the grace, two take more.
  Source source(3, 1100, {}, 16 * 1024);
  ASSERT_TRUE(source.session);
  TempDir dir;
  // A dial time-out that a loaded machine meets.
  Program dump(ZARVODUMP_BINARY, source.Args({"--dialTimeout=60", "-j", "3", "--archive"}), dir.Path(), kUnreadPipe);
  SlowReader reader(dump.StdoutPipe(), 4'500'000);
  // Once the first batch has gone, the others wait behind what is left.
  EXPECT_TRUE(WaitUntil([&] { return reader.Taken() >= 16u << 20; }, 120s)) << dump.Err();
  dump.Signal(SIGINT);
  bool ended = WaitUntil([&] { return dump.Ended(); }, 120s);
  EXPECT_TRUE(ended) << dump.Err();
  if (!ended) return;
  EXPECT_EQ(dump.Wait(), 4) << dump.Err();
  std::string log = dump.Err();
  EXPECT_NE(log.find("Failed: received termination signal\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("selectCases"), std::string::npos) << log;
}

// Whether a thread of the process is inside write(2) on its standard error.
bool WritingToStderr(pid_t pid) {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "syscall");
    std::string nr, fd;
    if (in >> nr >> fd && nr == std::to_string(SYS_write) && fd == "0x2") return true;
  }
  return false;
}

// A program whose standard error is a pipe of 4 KiB that nobody reads, its
// standard output thrown away.
class UnreadLog {
 public:
  UnreadLog(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd) {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    EXPECT_GT(fcntl(err[1], F_SETPIPE_SZ, 4096), 0);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(err[1]);
    log_ = err[0];
  }
  ~UnreadLog() {
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(log_);
  }
  // Waits until a thread of the program is blocked writing to the full log
  // pipe (seen twice, a little apart).
  bool WaitUntilBlocked() {
    auto blocked = [&] {
      int queued = 0;
      return ioctl(log_, FIONREAD, &queued) == 0 && queued > 4096 - 512 && WritingToStderr(pid_);
    };
    return WaitUntil([&] {
      if (!blocked()) return false;
      std::this_thread::sleep_for(100ms);
      return blocked();
    });
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The status once the program has ended within `timeout`, else nothing.
  std::optional<int> EndedWithin(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int log_ = -1;
  int status_ = -1;
};

// A dump whose log nobody reads (standard error a full pipe: a routine
// blocked writing a line holds the log) still takes its interrupts: the
// second ends it at once with status 4. Before, the interrupt handling waited
// for the log and took neither.
TEST(Interrupts, TheSecondEndsADumpWhoseLogNobodyReads) {
  Source source(60, 1);
  ASSERT_TRUE(source.session);
  TempDir dir;
  UnreadLog dump(ZARVODUMP_BINARY, source.Args({"--dialTimeout=60", "-j", "1", "--out", dir.Path("dump")}), dir.Path());
  ASSERT_TRUE(dump.WaitUntilBlocked());
  dump.Signal(SIGINT);
  EXPECT_FALSE(dump.EndedWithin(300ms));
  dump.Signal(SIGINT);
  // At once; the bound leaves room for a loaded machine.
  EXPECT_EQ(dump.EndedWithin(5s), 4);
}

// Phase III (the oplog) on an output that takes nothing ends as phase II
// does: a failure of the oplog's read, or the first interrupt, ends the run
// once the output has taken nothing for the grace, with the failure (status
// 1) or the termination error (status 4). The oplog is larger than an archive
// batch, so its copy waits on the output with its next reply still to come.
// Before, the run waited on the oplog copy for ever and took only a second
// interrupt.
TEST(Oplog, AStalledOutputEndsTheOplogCopyOnAFailureOrAnInterrupt) {
  ::signal(SIGPIPE, SIG_IGN);
  for (bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "an interrupt" : "a failed read");
    auto p = testserver::Process::Start({"--replSet", "rs0", "--enable-test-commands"});
    ASSERT_TRUE(p) << p.error().Text();
    driver::Session session = Source::Dial(*p);
    for (int i = 0; i < 150; ++i) ASSERT_FALSE(session.C("d", "c").Insert(bson::D{{"_id", i}}));
    // Phase II waits on the collection's getMore while the oplog grows by
    // about 21 MiB, more than one reply holds.
    ASSERT_TRUE(session.Run("admin",
                            bson::D{{"setTestFault", "hook"}, {"command", "getMore"}, {"ns", "d.c"}, {"block", true}}));
    if (!interrupt) {
      ASSERT_TRUE(session.Run("admin", bson::D{{"setTestFault", "hook"},
                                               {"command", "getMore"},
                                               {"ns", "local.oplog.rs"},
                                               {"after", 1},
                                               {"errmsg", "injected failure"}}));
    }
    TempDir dir;
    Program dump(ZARVODUMP_BINARY,
                 {"--host", "127.0.0.1", "--port", std::to_string(p->Port()), "--dialTimeout=60", "--oplog", "-j", "1",
                  "--archive"},
                 dir.Path(), kUnreadPipe);
    ASSERT_TRUE(WaitUntil([&] { return dump.Logged("writing d.c to archive on stdout"); }, 120s)) << dump.Err();
    auto bulk = session.C("x", "big").NewBulk();
    for (int i = 0; i < 1300; ++i)
      bulk.Insert(*bson::Marshal(bson::D{{"_id", i}, {"pad", std::string(16 * 1024, 'x')}}));
    ASSERT_FALSE(bulk.Run());
    base::IgnoreError(session.Run("admin", bson::D{{"setTestFault", "release"}}), "the hook may have let go");
    ASSERT_TRUE(WaitUntil([&] { return dump.Logged("writing captured oplog to"); }, 120s)) << dump.Err();
    EXPECT_TRUE(WaitUntilFull(dump.StdoutPipe())) << dump.Err();
    if (interrupt) dump.Signal(SIGINT);
    bool ended = WaitUntil([&] { return dump.Ended(); }, 60s);
    EXPECT_TRUE(ended) << "the dump still waits on the oplog's output\n" << dump.Err();
    if (!ended) continue;
    EXPECT_EQ(dump.Wait(), interrupt ? 4 : 1) << dump.Err();
    std::string log = dump.Err();
    std::string last = log.substr(0, log.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_NE(last.find(interrupt ? "Failed: received termination signal" : "Failed: error reading collection: "),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace zarvodump::testing
