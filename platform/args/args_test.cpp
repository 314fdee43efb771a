#include "platform/args/args.h"

#include <gtest/gtest.h>

#include <cstring>

namespace platform::args {
namespace {

TEST(Utf8Args, GivesMainsArgvBackNullTerminatedAndOwned) {
  Utf8Args args(0, nullptr);
  ASSERT_GE(args.argc(), 1);  // at least the program itself, on every system
  ASSERT_EQ(args.strings().size(), static_cast<size_t>(args.argc()));
  for (int i = 0; i < args.argc(); ++i) EXPECT_STREQ(args.argv()[i], args.strings()[i].c_str());
  EXPECT_EQ(args.argv()[args.argc()], nullptr);
}

}  // namespace
}  // namespace platform::args
