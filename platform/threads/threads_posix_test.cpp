#include <pthread.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/threads/threads.h"

namespace platform::threads {
namespace {

// The stack of a thread started now, as the thread itself sees it.
size_t StackOfANewThread() {
  size_t bytes = 0;
  std::thread([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    if (pthread_attr_getstacksize(&attr, &bytes) != 0) bytes = 0;
    pthread_attr_destroy(&attr);
  }).join();
  return bytes;
}

TEST(ThreadsTest, ThreadsStartedAfterASetReserveThatStack) {
  const size_t before = StackReservation();
  ASSERT_GT(before, 0u);
  EXPECT_EQ(StackOfANewThread(), before);
  // Well below the default, whose stacks the system reuses for a request of
  // up to a quarter of their size; and not below a megabyte, since a
  // sanitizer's thread-local state takes some hundreds of kilobytes of every
  // stack, and a stack that cannot hold it is refused when the thread starts.
  const size_t larger = size_t{3} << 19, smaller = size_t{1} << 20;
  if (before <= 4 * larger) GTEST_SKIP() << "a default stack of " << before << " bytes leaves nothing to compare";
  for (size_t bytes : {larger, smaller}) {
    SCOPED_TRACE(bytes);
    ASSERT_TRUE(SetStackReservation(bytes).ok());
    EXPECT_EQ(StackReservation(), bytes);
    // The system may hand a thread a larger stack that an ended thread left
    // for reuse, never a smaller one.
    const size_t got = StackOfANewThread();
    EXPECT_GE(got, bytes);
    EXPECT_LT(got, before);
  }
  // Too small for any thread: refused, and the reservation stays.
  base::Error err = SetStackReservation(1);
  EXPECT_EQ(err.Text().rfind("cannot set the threads' stack to 1 bytes: ", 0), 0u) << err.Text();
  EXPECT_EQ(StackReservation(), smaller);
  ASSERT_TRUE(SetStackReservation(before).ok());
}

}  // namespace
}  // namespace platform::threads
