/*
 * Checks the view against real files in temporary directories: the order, paths and sizes of a
 * listing, the parent of a target, the failures for missing entries, and paths of more than 300
 * characters. Each test starts at newActualPath, and those that need entries go on through
 * ReadDir.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/fspath.h"
#include "base/io.h"
#include "zarvorestore/fs_view.h"
#include "zarvorestore/path.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(FileSystemView, TargetDirectoryListsSortedEntriesWithJoinedPaths) {
  TempDir dir;
  // Written in another order than the one expected back: 'A' is byte 65, 'b' 98 and 'z' 122, so
  // Alpha.txt comes first, b.bson second and zeta last. The indexes used below depend on that.
  dir.Write("dump/zeta/a.bson", "");
  dir.Write("dump/b.bson", "12345");
  dir.Write("dump/Alpha.txt", "");
  auto view = newActualPath(dir.Path("dump"));
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_TRUE((*view)->IsDir());
  EXPECT_EQ((*view)->Path(), dir.Path("dump"));
  EXPECT_EQ((*view)->Name(), "dump");
  auto entries = (*view)->ReadDir();
  ASSERT_TRUE(entries);
  std::vector<std::string> names, paths;
  for (const auto& e : *entries) {
    names.push_back(e->Name());
    paths.push_back(e->Path());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha.txt", "b.bson", "zeta"}));  // byte order
  EXPECT_EQ(paths[1], dir.Path("dump/b.bson"));
  EXPECT_EQ((*entries)[1]->Size(), 5);
  EXPECT_TRUE((*entries)[2]->IsDir());
  EXPECT_EQ((*entries)[2]->Parent()->Path(), dir.Path("dump"));
}

TEST(FileSystemView, RelativeFileTargetHasTheWorkingDirectoryAsParent) {
  TempDir dir;
  dir.Write("foo.bson", "");
  // The working directory belongs to the whole process, so it is put back before the first
  // assertion that could leave the test. Path() and Parent() work from stored text and still
  // answer afterwards.
  auto cwd = fs::current_path();
  fs::current_path(dir.Path());
  auto view = newActualPath("foo.bson");
  fs::current_path(cwd);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)->Path(), "foo.bson");
  EXPECT_FALSE((*view)->IsDir());
  EXPECT_EQ((*view)->Parent()->Path(), ".");
}

TEST(FileSystemView, MissingTargetAndVanishedEntryFail) {
  EXPECT_FALSE(newActualPath("/nonexistent/dump"));
  TempDir dir;
  dir.Write("d/a.bson", "");
  auto view = newActualPath(dir.Path("d"));
  ASSERT_TRUE(view);
  auto entries = (*view)->ReadDir();
  ASSERT_TRUE(entries && entries->size() == 1);
  // The entry's view was made while the file existed; removing the file now shows that Stat and
  // IsDir ask the disk again instead of answering from the listing.
  fs::remove(dir.Path("d/a.bson"));
  EXPECT_FALSE((*entries)[0]->Stat());
  EXPECT_FALSE((*entries)[0]->IsDir());
}

// One directory by its UTF-8 path, through the same path form the tools use
// (the runtime's own calls stop at 248 characters on Windows).
bool makeDir(const std::string& p) {
#ifdef _WIN32
  return CreateDirectoryW(base::SystemPath(p).c_str(), nullptr) != 0;
#else
  std::error_code ec;
  // False also when the directory already exists, though ec is then clear; the Windows call fails
  // in that case too.
  return fs::create_directory(p, ec);
#endif
}

// A dump directory past the classic Windows path limit must be listed and
// read as itself: the runtime's listing of such a path named another folder.
TEST(FileSystemView, TargetPastTheClassicPathLimitIsListedAndReadWhole) {
  TempDir dir;
  std::string deep = dir.Path();
  // Each round adds a separator and 50 characters, one level at a time because makeDir creates no
  // parents. A start of 20 characters passes 275 after five rounds and stops at 326 after six.
  while (deep.size() <= 300) {
    deep = path::Join(deep, std::string(50, 'd'));
    ASSERT_TRUE(makeDir(deep)) << deep;
  }
  std::string db = path::Join(deep, "db");
  ASSERT_TRUE(makeDir(db));
  std::string file = path::Join(db, "c.bson");
  {
    auto f = base::File::Create(file);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_FALSE((*f)->Write("12345").err);
    // Closed before the listing below, which expects all 5 bytes in the entry's size.
    ASSERT_FALSE((*f)->Close());
  }

  auto view = newActualPath(deep);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_TRUE((*view)->IsDir());
  auto entries = (*view)->ReadDir();
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0]->Name(), "db");
  EXPECT_TRUE((*entries)[0]->IsDir());
  auto files = (*entries)[0]->ReadDir();
  ASSERT_TRUE(files) << files.error().Text();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0]->Path(), file);
  EXPECT_EQ((*files)[0]->Size(), 5);
  auto r = base::File::Open(file);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(base::ReadAll(**r).value(), "12345");

  auto missing = newActualPath(path::Join(deep, "none"));
  ASSERT_FALSE(missing);
  // The message has to carry the path as the caller gave it. Searching backwards from position 0
  // can match only at the very start, so this is a prefix test; what follows is the system's own
  // text.
  EXPECT_EQ(missing.error().Text().rfind("stat " + path::Join(deep, "none") + ": ", 0), 0u) << missing.error().Text();
}

}  // namespace
}  // namespace zarvorestore
