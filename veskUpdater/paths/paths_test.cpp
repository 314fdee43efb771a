/*
 * Runs the path functions over tables of inputs under both sets of rules, which are passed as
 * arguments, so the Windows rows run on any system. The first two tests fix the exact text of
 * cleaned, joined and parent paths and which paths are absolute. The last one covers containment,
 * which builds on that cleaning, so a fault in Clean can show up in all three.
 */
#include "veskUpdater/paths/paths.h"

#include <gtest/gtest.h>

namespace vesk::paths {
namespace {

constexpr Rules kP = Rules::kPosix;
constexpr Rules kW = Rules::kWindows;

struct CleanCase {
  Rules rules;
  const char* in;
  const char* want;
};

TEST(PathsTest, Clean) {
  // "C:x\..\.." and "C:/a/../.." differ only in the root. In the first the second ".." has nothing
  // to cancel and stays, giving "C:.."; in the second it is dropped at the root, giving "C:\".
  const CleanCase cases[] = {
      {kP, "", "."},
      {kP, "a/./b//c/", "a/b/c"},
      {kP, "a/../../b", "../b"},
      {kP, "/../x", "/x"},
      {kP, "a/b/..", "a"},
      {kP, "..\\..\\x", "..\\..\\x"},  // a file name here, not a climb
      {kW, "a/b\\..\\c", "a\\c"},
      {kW, "..\\..\\x", "..\\..\\x"},
      {kW, "C:", "C:."},
      {kW, "C:x\\..\\..", "C:.."},
      {kW, "C:/a/../..", "C:\\"},
      {kW, "\\a\\..\\..\\b", "\\b"},
      {kW, "//host/share/x/../..", "\\\\host\\share\\"},
      {kW, "\\\\host", "\\\\host\\"},  // always rooted
  };
  for (const CleanCase& c : cases) {
    // The rules are printed too, because the same input can appear once for each platform with a
    // different meaning.
    EXPECT_EQ(Clean(c.in, c.rules), c.want) << c.in << (c.rules == kW ? " (windows)" : " (posix)");
  }
}

TEST(PathsTest, JoinDirAndIsAbs) {
  struct Case {
    Rules rules;
    const char* a;
    const char* b;
    const char* join;
  };
  // Joining does not confine the result: "inst/" with "../inst-evil/x" cancels "inst" and gives
  // "inst-evil/x". Containment is a separate question, answered by LiesInside. In "inst\C:\x" the
  // "C:" is an ordinary element, since a volume name is recognised only at the start.
  const Case joins[] = {
      {kP, "", "", ""},
      {kP, "", "my_app.exe", "my_app.exe"},
      {kP, "inst", "", "inst"},
      {kP, "inst", "/etc/x", "inst/etc/x"},
      {kP, "inst", "a/../../x", "x"},
      {kP, "inst/", "../inst-evil/x", "inst-evil/x"},
      {kW, "C:\\Program Files\\App", "my_app.exe", "C:\\Program Files\\App\\my_app.exe"},
      {kW, "C:", "x", "C:x"},
      {kW, "inst", "C:\\x", "inst\\C:\\x"},
      {kW, "", "C:x", "C:x"},
      {kW, "inst", "sub/..\\..\\..\\x", "..\\x"},
  };
  for (const Case& c : joins) {
    EXPECT_EQ(Join(c.a, c.b, c.rules), c.join) << c.a << " + " << c.b;
  }

  EXPECT_EQ(Dir("a/b", kP), "a");
  EXPECT_EQ(Dir("a", kP), ".");
  EXPECT_EQ(Dir("/a", kP), "/");
  EXPECT_EQ(Dir("C:\\a", kW), "C:\\");
  // Nothing is left after the drive name and the path is not rooted, so the head cleans to "." and
  // not to "\".
  EXPECT_EQ(Dir("C:a", kW), "C:.");
  EXPECT_EQ(Dir("a\\b/c", kW), "a\\b");
  EXPECT_EQ(Dir("\\\\h\\s\\x", kW), "\\\\h\\s\\");

  EXPECT_TRUE(IsAbs("/x", kP));
  // Under the POSIX rules this is one relative file name, with the colon and backslash as plain
  // characters.
  EXPECT_FALSE(IsAbs("C:\\x", kP));
  EXPECT_TRUE(IsAbs("C:\\x", kW));
  EXPECT_TRUE(IsAbs("c:/x", kW));
  EXPECT_TRUE(IsAbs("\\\\host\\share", kW));
  EXPECT_FALSE(IsAbs("\\x", kW));  // rooted on the current drive only
  EXPECT_FALSE(IsAbs("C:x", kW));
  EXPECT_FALSE(IsAbs("x", kW));
}

TEST(PathsTest, LiesInside) {
  struct Case {
    Rules rules;
    const char* dest;
    const char* target;
    bool inside;
  };
  // Several rows differ by one detail that flips the answer: "..x" is a plain name while ".."
  // climbs, and "INST" matches "inst" only under the Windows rules. In "\\?\C:\inst" the volume
  // name is "\\?\C:", so the comparison goes on with the element "inst".
  const Case cases[] = {
      {kP, "inst", "inst/a/b", true},
      {kP, "inst", "inst", true},
      {kP, "inst/", "inst/.", true},
      {kP, "inst", "inst-evil/x", false},
      {kP, "inst", "x", false},
      {kP, "inst", "../inst/x", false},
      {kP, "/opt/inst", "/opt/inst/x", true},
      {kP, "/opt/inst", "/opt/instx", false},
      {kP, "/", "/etc", true},
      {kP, "/opt", "opt/x", false},
      {kP, "", "a/b", true},
      {kP, "", ".", true},
      {kP, "", "..", false},
      {kP, "", "../x", false},
      {kP, "", "..x", true},
      {kP, "", "/x", false},
      {kP, ".", "a", true},
      {kP, "..", "../x", true},
      {kP, "..", "../../x", false},
      {kP, "../a", "../a/b", true},
      {kP, "inst", "INST/x", false},
      {kP, "", "..\\x", true},
      {kW, "inst", "INST\\x", true},
      {kW, "inst", "inst/x", true},
      {kW, "inst", "inst-evil\\x", false},
      {kW, "", "..\\x", false},
      {kW, "", "C:x", false},
      {kW, "", "\\x", false},
      {kW, "", "\\\\host\\share\\x", false},
      {kW, "C:\\inst", "c:\\INST\\x", true},
      {kW, "C:\\inst", "D:\\inst\\x", false},
      {kW, "C:\\inst", "C:inst\\x", false},
      {kW, "C:", "C:x", true},
      {kW, "C:", "C:..\\x", false},
      {kW, "\\\\?\\C:\\inst", "\\\\?\\C:\\inst\\a", true},
      {kW, "\\\\?\\C:\\inst", "\\\\?\\C:\\other", false},
  };
  for (const Case& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run reports every failing row.
    EXPECT_EQ(LiesInside(c.dest, c.target, c.rules), c.inside)
        << "dest " << c.dest << " target " << c.target << (c.rules == kW ? " (windows)" : " (posix)");
  }
}

}  // namespace
}  // namespace vesk::paths
