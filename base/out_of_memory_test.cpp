#include "base/out_of_memory.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif

namespace base {
namespace {

// A failed allocation, as operator new reports it.
[[noreturn]] void AllocationFails() { throw std::bad_alloc(); }

TEST(OutOfMemoryTest, AFailedAllocationBecomesTheSentinelWhateverTheBodyReturns) {
  Error as_error = OutOfMemoryAsError([]() -> Error { AllocationFails(); });
  EXPECT_TRUE(as_error.SameAs(ErrOutOfMemory()));
  EXPECT_EQ(as_error.Text(), "out of memory");

  std::expected<std::string, Error> as_expected =
      OutOfMemoryAsError([]() -> std::expected<std::string, Error> { AllocationFails(); });
  ASSERT_FALSE(as_expected);
  EXPECT_TRUE(as_expected.error().SameAs(ErrOutOfMemory()));

  Error from_void = OutOfMemoryAsError([] { AllocationFails(); });
  EXPECT_TRUE(from_void.SameAs(ErrOutOfMemory()));

  // A wrapped sentinel is still found under the context added on its way up.
  EXPECT_TRUE(Is(Errorf("error reading collection: %v", as_error), ErrOutOfMemory()));
}

TEST(OutOfMemoryTest, ABodyThatRunsThroughKeepsItsOwnResult) {
  Error own = NewError("own failure");
  EXPECT_TRUE(OutOfMemoryAsError([&] { return own; }).SameAs(own));
  EXPECT_TRUE(OutOfMemoryAsError([] { return Error(); }).ok());
  auto value = OutOfMemoryAsError([]() -> std::expected<std::string, Error> { return std::string(3, 'x'); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "xxx");
  int ran = 0;
  EXPECT_TRUE(OutOfMemoryAsError([&] { ++ran; }).ok());
  EXPECT_EQ(ran, 1);
}

#ifndef _WIN32
// What a child with a limited address space runs: memory runs out in small
// pieces, so that not even a short text would fit any more; once the wrapper
// has given the error, the texts that carry it up and the "Failed:" line
// still find room. Exits 0 when they did.
[[noreturn]] void RunOutInSmallPiecesAndFindTheWayOut() {
  size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{4} << 20);
  rlimit limit{size, size};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
  // Blocks that are never freed, chained through their first bytes.
  void* kept = nullptr;
  auto fill = [&](size_t block) {
    for (;;) {
      void** b = reinterpret_cast<void**>(new char[block]);
      *b = kept;
      kept = b;
    }
  };
  Error err = OutOfMemoryAsError([&] {
    try {
      fill(1024);
    } catch (const std::bad_alloc&) {
    }
    fill(sizeof(void*));  // what is left between the larger blocks
  });
  if (!err.SameAs(ErrOutOfMemory())) _exit(11);
  try {
    std::string lines;
    for (int i = 0; i < 32; ++i) {
      Error up = Errorf("error writing data for collection `d.c%v` to disk: %v", i, err);
      lines += Sprintf("Failed: %v\n", up);
    }
    _exit(lines.find("`d.c31` to disk: out of memory") == std::string::npos ? 12 : 0);
  } catch (const std::bad_alloc&) {
    _exit(13);
  }
}

TEST(OutOfMemoryTest, TheWayOutFindsRoomAfterSmallAllocationsTookItAll) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stops the process instead of failing an allocation";
#endif
  // A fresh process, whose reserve no earlier test has taken.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 10: no limit, 11: no error, 12: wrong text, 13: no room on the way out.
  EXPECT_EXIT(RunOutInSmallPiecesAndFindTheWayOut(), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace base
