/*
 * Compares the strings the lexical path functions return with expected text, so no file or
 * directory has to exist. A table pairs one input with the results of three functions and a loop
 * runs each row through them; joining takes two inputs, so separate calls after the loop check it.
 * Each call passes its rule set, since the default argument follows the system being built for.
 */
#include <gtest/gtest.h>

#include "zarvorestore/path.h"

namespace zarvorestore {
namespace {

TEST(PathRules, CleanJoinDirBase) {
  // Under both rule sets, whatever system the test runs on.
  struct Case {
    path::Style style;
    // Rows fill these by position and all four are strings, so a swapped pair still compiles and
    // shows up only as a failed expectation.
    std::string in, clean, dir, base;
  } cases[] = {
      {path::Style::Posix, "dump", "dump", ".", "dump"},
      {path::Style::Posix, "dump/", "dump", "dump", "dump"},
      {path::Style::Posix, "./dump//test/../a.bson", "dump/a.bson", "dump", "a.bson"},
      {path::Style::Posix, "/abs/x.bson", "/abs/x.bson", "/abs", "x.bson"},
      {path::Style::Posix, "foo.bson", "foo.bson", ".", "foo.bson"},
      {path::Style::Posix, "", ".", ".", "."},
      {path::Style::Posix, "/", "/", "/", "/"},
      // A backslash is part of a name here.
      {path::Style::Posix, "a\\b.bson", "a\\b.bson", ".", "a\\b.bson"},
      {path::Style::Posix, "//server/share/d", "/server/share/d", "/server/share", "d"},
      {path::Style::Windows, "dump/test\\a.bson", "dump\\test\\a.bson", "dump\\test", "a.bson"},
      {path::Style::Windows, "\\abs\\..\\..\\x.bson", "\\x.bson", "\\", "x.bson"},
      // Drive roots: the root stays a root, never a name ending in ':'.
      {path::Style::Windows, "Y:\\", "Y:\\", "Y:\\", "\\"},
      {path::Style::Windows, "Y:/", "Y:\\", "Y:\\", "\\"},
      {path::Style::Windows, "Y:\\test\\a.bson", "Y:\\test\\a.bson", "Y:\\test", "a.bson"},
      {path::Style::Windows, "Y:\\a.bson", "Y:\\a.bson", "Y:\\", "a.bson"},
      {path::Style::Windows, "Y:\\..\\a.bson", "Y:\\a.bson", "Y:\\", "a.bson"},
      {path::Style::Windows, "Y:", "Y:.", "Y:.", "\\"},
      {path::Style::Windows, "Y:test", "Y:test", "Y:.", "test"},
      // UNC shares: \\host\share is the volume, whatever follows is cleaned.
      {path::Style::Windows, "\\\\host\\share", "\\\\host\\share\\", "\\\\host\\share\\", "\\"},
      {path::Style::Windows, "\\\\host\\share\\d\\..\\x.bson", "\\\\host\\share\\x.bson", "\\\\host\\share\\",
       "x.bson"},
      {path::Style::Windows, "//host/share/x.bson", "\\\\host\\share\\x.bson", "\\\\host\\share\\", "x.bson"},
      // Long-path and device prefixes keep their '?' and the drive or share after it.
      {path::Style::Windows, "\\\\?\\C:\\dump\\", "\\\\?\\C:\\dump", "\\\\?\\C:\\dump", "dump"},
      {path::Style::Windows, "\\\\?\\C:\\", "\\\\?\\C:\\", "\\\\?\\C:\\", "\\"},
      {path::Style::Windows, "\\\\?\\UNC\\host\\share\\d\\x.bson", "\\\\?\\UNC\\host\\share\\d\\x.bson",
       "\\\\?\\UNC\\host\\share\\d", "x.bson"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every failing row.
  for (const auto& c : cases) {
    const char* style = c.style == path::Style::Windows ? "windows" : "posix";
    EXPECT_EQ(path::Clean(c.in, c.style), c.clean) << style << " " << c.in;
    // Dir gets the raw input, not the cleaned one: "dump/" is cut after its last separator and
    // gives "dump", while "dump" gives ".".
    EXPECT_EQ(path::Dir(c.in, c.style), c.dir) << style << " " << c.in;
    EXPECT_EQ(path::Base(c.in, c.style), c.base) << style << " " << c.in;
  }
  EXPECT_EQ(path::Join(".", "dump", path::Style::Posix), "dump");
  EXPECT_EQ(path::Join("dump", "test", path::Style::Posix), "dump/test");
  EXPECT_EQ(path::Join("dump", "test", path::Style::Windows), "dump\\test");
  // The directory has three characters, so Join adds a second separator, which Clean then
  // collapses.
  EXPECT_EQ(path::Join("Y:\\", "test", path::Style::Windows), "Y:\\test");
  EXPECT_EQ(path::Join("Y:", "test", path::Style::Windows), "Y:test");
  EXPECT_EQ(path::Join("\\\\host\\share", "d", path::Style::Windows), "\\\\host\\share\\d");
  // The volume here is six characters long, so the drive-relative exception, which needs a length
  // of two, does not apply.
  EXPECT_EQ(path::Join("\\\\?\\C:\\", "d", path::Style::Windows), "\\\\?\\C:\\d");
}

}  // namespace
}  // namespace zarvorestore
