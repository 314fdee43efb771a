#include "veskUpdater/paths/paths.h"

#include <gtest/gtest.h>

namespace vesk::paths {
namespace {

constexpr Rules P = Rules::kPosix;
constexpr Rules W = Rules::kWindows;

struct CleanCase {
  Rules rules;
  const char* in;
  const char* want;
};

TEST(PathsTest, Clean) {
  const CleanCase cases[] = {
      {P, "", "."},
      {P, "a/./b//c/", "a/b/c"},
      {P, "a/../../b", "../b"},
      {P, "/../x", "/x"},
      {P, "a/b/..", "a"},
      {P, "..\\..\\x", "..\\..\\x"},  // a file name here, not a climb
      {W, "a/b\\..\\c", "a\\c"},
      {W, "..\\..\\x", "..\\..\\x"},
      {W, "C:", "C:."},
      {W, "C:x\\..\\..", "C:.."},
      {W, "C:/a/../..", "C:\\"},
      {W, "\\a\\..\\..\\b", "\\b"},
      {W, "//host/share/x/../..", "\\\\host\\share\\"},
      {W, "\\\\host", "\\\\host\\"},  // always rooted
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(Clean(c.in, c.rules), c.want) << c.in << (c.rules == W ? " (windows)" : " (posix)");
  }
}

TEST(PathsTest, JoinDirAndIsAbs) {
  struct Case {
    Rules rules;
    const char* a;
    const char* b;
    const char* join;
  };
  const Case joins[] = {
      {P, "", "", ""},
      {P, "", "my_app.exe", "my_app.exe"},
      {P, "inst", "", "inst"},
      {P, "inst", "/etc/x", "inst/etc/x"},
      {P, "inst", "a/../../x", "x"},
      {P, "inst/", "../inst-evil/x", "inst-evil/x"},
      {W, "C:\\Program Files\\App", "my_app.exe", "C:\\Program Files\\App\\my_app.exe"},
      {W, "C:", "x", "C:x"},
      {W, "inst", "C:\\x", "inst\\C:\\x"},
      {W, "", "C:x", "C:x"},
      {W, "inst", "sub/..\\..\\..\\x", "..\\x"},
  };
  for (const Case& c : joins) {
    EXPECT_EQ(Join(c.a, c.b, c.rules), c.join) << c.a << " + " << c.b;
  }

  EXPECT_EQ(Dir("a/b", P), "a");
  EXPECT_EQ(Dir("a", P), ".");
  EXPECT_EQ(Dir("/a", P), "/");
  EXPECT_EQ(Dir("C:\\a", W), "C:\\");
  EXPECT_EQ(Dir("C:a", W), "C:.");
  EXPECT_EQ(Dir("a\\b/c", W), "a\\b");
  EXPECT_EQ(Dir("\\\\h\\s\\x", W), "\\\\h\\s\\");

  EXPECT_TRUE(IsAbs("/x", P));
  EXPECT_FALSE(IsAbs("C:\\x", P));
  EXPECT_TRUE(IsAbs("C:\\x", W));
  EXPECT_TRUE(IsAbs("c:/x", W));
  EXPECT_TRUE(IsAbs("\\\\host\\share", W));
  EXPECT_FALSE(IsAbs("\\x", W));  // rooted on the current drive only
  EXPECT_FALSE(IsAbs("C:x", W));
  EXPECT_FALSE(IsAbs("x", W));
}

TEST(PathsTest, LiesInside) {
  struct Case {
    Rules rules;
    const char* dest;
    const char* target;
    bool inside;
  };
  const Case cases[] = {
      {P, "inst", "inst/a/b", true},
      {P, "inst", "inst", true},
      {P, "inst/", "inst/.", true},
      {P, "inst", "inst-evil/x", false},
      {P, "inst", "x", false},
      {P, "inst", "../inst/x", false},
      {P, "/opt/inst", "/opt/inst/x", true},
      {P, "/opt/inst", "/opt/instx", false},
      {P, "/", "/etc", true},
      {P, "/opt", "opt/x", false},
      {P, "", "a/b", true},
      {P, "", ".", true},
      {P, "", "..", false},
      {P, "", "../x", false},
      {P, "", "..x", true},
      {P, "", "/x", false},
      {P, ".", "a", true},
      {P, "..", "../x", true},
      {P, "..", "../../x", false},
      {P, "../a", "../a/b", true},
      {P, "inst", "INST/x", false},
      {P, "", "..\\x", true},
      {W, "inst", "INST\\x", true},
      {W, "inst", "inst/x", true},
      {W, "inst", "inst-evil\\x", false},
      {W, "", "..\\x", false},
      {W, "", "C:x", false},
      {W, "", "\\x", false},
      {W, "", "\\\\host\\share\\x", false},
      {W, "C:\\inst", "c:\\INST\\x", true},
      {W, "C:\\inst", "D:\\inst\\x", false},
      {W, "C:\\inst", "C:inst\\x", false},
      {W, "C:", "C:x", true},
      {W, "C:", "C:..\\x", false},
      {W, "\\\\?\\C:\\inst", "\\\\?\\C:\\inst\\a", true},
      {W, "\\\\?\\C:\\inst", "\\\\?\\C:\\other", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LiesInside(c.dest, c.target, c.rules), c.inside)
        << "dest " << c.dest << " target " << c.target << (c.rules == W ? " (windows)" : " (posix)");
  }
}

}  // namespace
}  // namespace vesk::paths
