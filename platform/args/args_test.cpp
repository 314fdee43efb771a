#include "platform/args/args.h"

#include <gtest/gtest.h>

#include <cstring>

namespace platform::args {
namespace {

TEST(Utf8Args, GivesMainsArgvBackNullTerminatedAndOwned) {
  char prog[] = "prog";
  char name[] = "caf\xC3\xA9";
  char* argv[] = {prog, name, nullptr};
  Utf8Args args(2, argv);
#ifdef _WIN32
  // Here main's argv is not read: the arguments are this process's own.
  ASSERT_GE(args.argc(), 1);
  EXPECT_NE(args.strings()[0].find("platform_args_test"), std::string::npos) << args.strings()[0];
#else
  EXPECT_EQ(args.strings(), (std::vector<std::string>{"prog", "caf\xC3\xA9"}));
  EXPECT_NE(args.argv()[0], prog);  // copies, not main's own strings
#endif
  ASSERT_EQ(args.strings().size(), static_cast<size_t>(args.argc()));
  for (int i = 0; i < args.argc(); ++i) EXPECT_STREQ(args.argv()[i], args.strings()[i].c_str());
  EXPECT_EQ(args.argv()[args.argc()], nullptr);
}

}  // namespace
}  // namespace platform::args
