#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/chan.h"
#include "platform/signals/signals.h"

namespace {

// Both signals reach the callback on the watcher thread, in order, and the
// process goes on running instead of taking the default action.
TEST(Signals, InterruptAndTerminateReachTheCallbackAndDoNotEndTheProcess) {
  base::Chan<std::thread::id> seen(4);
  ASSERT_FALSE(platform::signals::WatchInterrupts([&seen] { seen.Send(std::this_thread::get_id()); }));

  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  auto first = seen.Recv();
  ASSERT_TRUE(first);
  EXPECT_NE(*first, std::this_thread::get_id());

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  auto second = seen.Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST(SignalsDeathTest, ExitNowEndsWithTheStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(platform::signals::ExitNow(4), ::testing::ExitedWithCode(4), "");
}

// A forced end does not wait for a thread blocked writing to standard output
// (a pipe nobody reads), which holds the stream while it waits: a flush of
// the stream would wait with it.
TEST(SignalsDeathTest, ForceExitDoesNotWaitForAWriterBlockedOnStandardOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto blocked_then_forced = [] {
    int p[2];
    if (pipe(p) != 0 || dup2(p[1], STDOUT_FILENO) < 0) _exit(100);
    const int capacity = fcntl(p[0], F_GETPIPE_SZ);
    std::thread([] {
      static const std::string big(1 << 20, 'x');
      std::fwrite(big.data(), 1, big.size(), stdout);
    }).detach();
    // The pipe full: the writer waits inside fwrite.
    int queued = 0;
    while (ioctl(p[0], FIONREAD, &queued) == 0 && queued < capacity) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    platform::signals::ForceExit(4);
  };
  EXPECT_EXIT(blocked_then_forced(), ::testing::ExitedWithCode(4), "");
}

}  // namespace
