// What a lookup says when the system itself fails under it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "platform/net/net.h"

namespace platform::net {
namespace {

using std::chrono::milliseconds;

// Dials localhost with no descriptor left, prints the dial's error (or
// "dialled") to standard error and ends the process.
[[noreturn]] void DialWithoutDescriptors() {
  // Once with descriptors, so that every check the build adds has seen this
  // path (a sanitizer's own check needs a descriptor).
  base::IgnoreError(Conn::Dial("localhost", 1, milliseconds(1000)), "the same dial follows");
  rlimit limit{64, 64};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
  auto conn = Conn::Dial("localhost", 1, milliseconds(1000));
  for (int fd : held) close(fd);
  std::fprintf(stderr, "%s\n", conn ? "dialled" : conn.error().Text().c_str());
  _exit(0);
}

// With no descriptor left the lookup of a name fails in the system: the error
// says why, as a dial by address does, not just that the system failed.
TEST(Lookup, ASystemFailureCarriesItsCause) {
  EXPECT_EXIT(DialWithoutDescriptors(), ::testing::ExitedWithCode(0),
              "^dial tcp: lookup localhost: Too many open files\n$");
}

}  // namespace
}  // namespace platform::net
