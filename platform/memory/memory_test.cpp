#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <memory>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif

#include "base/cleanup.h"

namespace platform::memory {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(AddressSpaceLeft, ShrinksByWhatTheProcessTakes) {
#ifndef _WIN32
  // Nothing bounds a Linux process without a limit; with one, what is left
  // is the limit less what the process has taken.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  if (old.rlim_cur == RLIM_INFINITY) {
    EXPECT_FALSE(AddressSpaceLeft().has_value());
  }
  // A limit a gigabyte above the process's size (a sanitizer's reservations
  // are part of the size, so they count on both sides).
  uint64_t pages = 0;
  ASSERT_TRUE(std::ifstream("/proc/self/statm") >> pages);
  const uint64_t size = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  rlimit limited{static_cast<rlim_t>(size + 1024 * kMiB), old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  base::ScopeGuard restore([&] { setrlimit(RLIMIT_AS, &old); });
  const auto at_start = AddressSpaceLeft();
  ASSERT_TRUE(at_start.has_value());
  EXPECT_LE(*at_start, 1024 * kMiB);
  EXPECT_GE(*at_start, 960 * kMiB);
#else
  if (sizeof(void*) > 4) {
    EXPECT_FALSE(AddressSpaceLeft().has_value()) << "a 64-bit process has terabytes";
    return;
  }
#endif
  const auto before = AddressSpaceLeft();
  ASSERT_TRUE(before.has_value());
  if (sizeof(void*) == 4) {
    EXPECT_LE(*before, 4096 * kMiB);
  }
  // A block this large is reserved for it alone, not carved from the heap.
  auto block = std::make_unique_for_overwrite<char[]>(64 * kMiB);
  block[0] = 1;
  const auto during = AddressSpaceLeft();
  ASSERT_TRUE(during.has_value());
  EXPECT_LE(*during + 60 * kMiB, *before) << "before " << *before << ", with 64 MiB taken " << *during;
}

}  // namespace
}  // namespace platform::memory
