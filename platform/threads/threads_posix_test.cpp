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
  for (size_t bytes : {size_t{1} << 20, size_t{384} << 10}) {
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
  EXPECT_EQ(StackReservation(), size_t{384} << 10);
  ASSERT_TRUE(SetStackReservation(before).ok());
}

}  // namespace
}  // namespace platform::threads
