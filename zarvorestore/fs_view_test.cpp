#include <gtest/gtest.h>

#include "zarvorestore/fs_view.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(FileSystemView, TargetDirectoryListsSortedEntriesWithJoinedPaths) {
  TempDir dir;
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
  fs::remove(dir.Path("d/a.bson"));
  EXPECT_FALSE((*entries)[0]->Stat());
  EXPECT_FALSE((*entries)[0]->IsDir());
}

}  // namespace
}  // namespace zarvorestore
