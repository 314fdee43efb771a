/*
 * Checks the parser with a table of argument lists, each paired with the settings or the exact
 * error message it must give, and checks the help text by searching it for fragments. The parser
 * rows cover one and two dashes, both ways of giving a value, the places where parsing stops, and
 * the errors. Messages are compared in full, so rewording one in the parser means changing rows
 * here.
 */
#include "veskUpdater/flags.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(FlagsTest, Cases) {
  struct Case {
    std::vector<std::string> args;
    // Expected settings, or the expected message when error is set.
    std::string bundle, inst_dir, app_name;
    // Rows that expect success leave out the last two members and rely on these defaults.
    bool error = false;
    std::string message = {};
  };
  const Case cases[] = {
      {{}, "", "", "my_app"},
      {{"-bundle", "b.zip", "--inst-dir=C:\\Program Files\\App", "-app-name", "vesk"},
       "b.zip",
       "C:\\Program Files\\App",
       "vesk"},
      {{"--bundle", "b.zip", "-inst-dir=", "--app-name=a=b"}, "b.zip", "", "a=b"},
      {{"-bundle", "-inst-dir"}, "-inst-dir", "", "my_app"},  // the next argument is the value
      {{"-bundle=one", "-bundle", "two"}, "two", "", "my_app"},
      {{"x", "-bundle", "b.zip"}, "", "", "my_app"},  // stops at the first non-flag
      {{"-bundle", "b.zip", "-", "-inst-dir", "i"}, "b.zip", "", "my_app"},
      {{"-bundle", "b.zip", "--", "-inst-dir", "i"}, "b.zip", "", "my_app"},
      {{"-x"}, "", "", "", true, "flag provided but not defined: -x"},
      {{"--nope=1", "-bundle", "b"}, "", "", "", true, "flag provided but not defined: -nope"},
      {{"-bundle"}, "", "", "", true, "flag needs an argument: -bundle"},
      {{"-inst-dir", "i", "--app-name"}, "", "", "", true, "flag needs an argument: -app-name"},
      {{"---bundle=b"}, "", "", "", true, "bad flag syntax: ---bundle=b"},
      {{"-=b"}, "", "", "", true, "bad flag syntax: -=b"},
      {{"-h"}, "", "", "", true, ""},
      {{"--help"}, "", "", "", true, ""},
      {{"-bundle", "b", "-help", "-x"}, "", "", "", true, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    // All rows share one test, so the joined arguments tell which row a failure belongs to.
    SCOPED_TRACE(joined);
    auto got = ParseFlags(c.args);
    if (c.error) {
      // error() may be called only on a result without settings, so an unexpected success has to
      // end the test before the next line.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.message);
      continue;
    }
    // The message after << is evaluated only when the assertion fails, which is just when error()
    // may be called.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->bundle, c.bundle);
    EXPECT_EQ(got->inst_dir, c.inst_dir);
    EXPECT_EQ(got->app_name, c.app_name);
  }
}

TEST(FlagsTest, UsageListsEveryFlagWithDescriptionAndDefault) {
  std::string usage = Usage();
  for (const char* want :
       {"-bundle string", "Path to the update package", "-inst-dir string", "Path to the application install dir",
        "-app-name string", "Application executable name (default \"my_app\")"}) {
    EXPECT_NE(usage.find(want), std::string::npos) << want << "\n" << usage;
  }
}

}  // namespace
}  // namespace vesk
