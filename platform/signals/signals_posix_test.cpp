#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/chan.h"
#include "platform/signals/signals.h"

namespace {

// Both signals reach the callback on the watcher thread, in order, and the
// process goes on running instead of taking the default action.
TEST(Signals, InterruptAndTerminateReachTheCallbackAndDoNotEndTheProcess) {
  base::Chan<std::thread::id> seen(4);
  platform::signals::WatchInterrupts([&seen] { seen.Send(std::this_thread::get_id()); });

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

}  // namespace
