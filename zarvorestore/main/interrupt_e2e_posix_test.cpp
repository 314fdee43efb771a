// End-to-end tests of interrupts: the built zarvorestore against the stand-in
// server, stopped by a signal at each stage of a run.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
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

TEST_F(EndToEnd, InterruptDuringARestore) {
  // Slow the server down so the restore is still running when interrupted.
  // One worker with batches of one document sends each document as soon as
  // the next one arrives.
  ASSERT_TRUE(session_->Run("admin", bson::D{{"setTestFault", "delay"}, {"ms", 20}}));
  std::vector<std::string> args = {
      "--host", "127.0.0.1", "--port", std::to_string(server_->Port()), "--batchSize", "1", "-j", "1", "-d", "d",
      "-c",     "c",         "-"};
  Tool tool(args, dir_.Path());
  tool.Write(BSONBytes(Docs(5)));
  // Wait (bounded) for the first documents to arrive, then interrupt.
  EXPECT_TRUE(WaitUntil([&] { return Count("d", "c") >= 1; }));
  tool.Signal(SIGINT);
  EXPECT_TRUE(WaitUntil([&] { return tool.Logged("ending restore reads"); })) << tool.Log();
  tool.Write(BSONBytes(Docs(5, 100)));
  EXPECT_EQ(tool.Wait(), 4) << tool.Log();
  EXPECT_NE(tool.Log().find("terminating read on d.c"), std::string::npos) << tool.Log();
  EXPECT_NE(tool.Log().find("Failed: d.c: error restoring from -: received termination signal"), std::string::npos);
  EXPECT_LT(Count("d", "c"), 10);

  int64_t before = Count("d", "c");
  Tool twice(args, dir_.Path());
  twice.Write(BSONBytes(Docs(2, 1000)));
  EXPECT_TRUE(WaitUntil([&] { return Count("d", "c") != before; }));
  twice.Signal(SIGINT);
  EXPECT_TRUE(WaitUntil([&] { return twice.Logged("ending restore reads"); })) << twice.Log();
  twice.Signal(SIGTERM);
  EXPECT_EQ(twice.Wait(), 4);
  EXPECT_NE(twice.Log().find("forcefully terminating zarvorestore"), std::string::npos) << twice.Log();
}

TEST_F(EndToEnd, InterruptBeforeTheRunIsUnderWayEndsAtOnceWithStatusTwo) {
  // A user name without a password: the tool waits for the password on its
  // standard input before it has connected or looked at the dump.
  dir_.Write("dump/shop/orders.bson", BSONBytes(Docs(3)));
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    ClearSent();
    Tool tool(WithServer({"--username", "someone"}), dir_.Path());
    ASSERT_TRUE(WaitUntil([&] { return tool.Logged("Enter password:"); })) << tool.Log();
    tool.Signal(sig);
    // Standard input stays open: the tool must end on the interrupt alone.
    ASSERT_TRUE(WaitUntil([&] { return !tool.Running(); })) << tool.Log();
    EXPECT_EQ(tool.Wait(), 2) << tool.Log();
    EXPECT_FALSE(tool.Logged("Failed")) << tool.Log();
    EXPECT_EQ(Sent().size(), 0u);
  }
  EXPECT_TRUE(Collections("shop").empty());
}

TEST_F(EndToEnd, InterruptWithDropNeverLeavesADroppedCollectionEmpty) {
  // Several collections with old contents, replaced one after another by a
  // slowed-down restore that is interrupted once its first documents reach
  // the server. A small file is read whole before its documents are all
  // inserted, so the interrupt lands between two collections; a large one is
  // still being read when it comes. An interrupt while a collection is being
  // dropped must not leave it empty either.
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  const int kOld = 3, kOldFirst = 1000;
  struct Case {
    std::string name;
    int docs;
    bool duringDrop;
    bool readStopped;
  } cases[] = {
      {"small files", 12, false, false},
      {"large files", 100, false, true},
      {"during the drop", 12, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(session_->Run("shop", bson::D{{"dropDatabase", 1}}));
    for (const auto& name : names) {
      Insert("shop", name, Docs(kOld, kOldFirst));
      dir_.Write("dump/shop/" + name + ".bson", BSONBytes(Docs(c.docs)));
    }
    ClearSent();
    ASSERT_TRUE(session_->Run("admin", bson::D{{"setTestFault", "delay"}, {"ms", 20}}));
    Tool tool(WithServer({"--drop", "-v", "-j", "1", "--batchSize", "1"}), dir_.Path());
    if (c.duringDrop) {
      ASSERT_TRUE(WaitUntil([&] { return tool.Logged("dropping collection shop."); })) << tool.Log();
    } else {
      ASSERT_TRUE(WaitUntil([&] { return !Sent("insert").empty(); })) << tool.Log();
    }
    tool.Signal(SIGINT);
    ASSERT_TRUE(WaitUntil([&] { return !tool.Running(); })) << tool.Log();
    EXPECT_EQ(tool.Wait(), 4) << tool.Log();
    EXPECT_TRUE(tool.Logged("ending restore reads")) << tool.Log();
    EXPECT_TRUE(tool.Logged("received termination signal\n")) << tool.Log();
    EXPECT_EQ(tool.Logged("terminating read on shop."), c.readStopped) << tool.Log();
    ASSERT_TRUE(session_->Run("admin", bson::D{{"setTestFault", "clear"}}));

    std::set<std::string> dropped;
    for (const auto& drop : Sent("drop")) dropped.insert(*bson::Lookup(drop, "drop")->Get<std::string>());
    // The interrupt came in the middle: some collections were replaced,
    // others not started.
    EXPECT_FALSE(dropped.empty());
    EXPECT_LT(dropped.size(), names.size());
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      auto total = session_->C("shop", name).Count();
      auto restored = session_->C("shop", name).Count(bson::D{{"_id", bson::D{{"$lt", kOldFirst}}}});
      ASSERT_TRUE(total && restored);
      if (dropped.contains(name)) {
        EXPECT_GT(*total, 0);
        EXPECT_EQ(*restored, *total);
      } else {
        EXPECT_EQ(*total, kOld);
        EXPECT_EQ(*restored, 0);
      }
    }
  }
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

// A restore whose log nobody reads (standard error a pipe of 4 KiB, full: a
// routine blocked writing a line holds the log) still takes its interrupts:
// the second ends it at once with status 4. Before, the interrupt handling
// waited for the log and took neither.
TEST_F(EndToEnd, TheSecondInterruptEndsARestoreWhoseLogNobodyReads) {
  for (int c = 0; c < 60; ++c) dir_.Write("dump/d/c" + std::to_string(c) + ".bson", BSONBytes(Docs(1)));
  std::vector<std::string> args = WithServer({"-j", "1", "dump"});
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  ASSERT_GT(fcntl(err[1], F_SETPIPE_SZ, 4096), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    if (chdir(dir_.Path().c_str()) != 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(ZARVORESTORE_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(ZARVORESTORE_BINARY, argv.data());
    _exit(127);
  }
  close(err[1]);
  int status = -1;
  auto endedWithin = [&](std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  };
  // A thread of the restore blocked writing to the full log pipe (seen
  // twice, a little apart).
  auto blocked = [&] {
    int queued = 0;
    return ioctl(err[0], FIONREAD, &queued) == 0 && queued > 4096 - 512 && WritingToStderr(pid);
  };
  EXPECT_TRUE(WaitUntil([&] {
    if (!blocked()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return blocked();
  }));
  kill(pid, SIGINT);
  EXPECT_FALSE(endedWithin(std::chrono::milliseconds(300))) << "status " << status;
  kill(pid, SIGINT);
  // At once; the bound leaves room for a loaded machine.
  EXPECT_TRUE(status >= 0 || endedWithin(std::chrono::seconds(5)));
  EXPECT_EQ(status, 4);
  if (status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(err[0]);
}

}  // namespace
}  // namespace zarvorestore
