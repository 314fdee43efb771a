#include "base/fspath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/io.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// Names beyond any single-byte code page: Latin, Cyrillic, CJK and one
// outside the basic plane (a surrogate pair in UTF-16).
const std::vector<std::string> kNames = {"caf\xC3\xA9.bson", "\xD0\xBA\xD0\xBE\xD0\xBB.bson",
                                         "\xE6\x95\xB0\xE6\x8D\xAE.bson", "x\xF0\x9F\x98\x80y.bson"};

TEST(FsPath, NonAsciiFilesAreCreatedOpenedListedAndStattedByTheirUtf8Names) {
  fs::path dir = fs::temp_directory_path() / "base_fspath_test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string dir_text = PathText(dir);
  for (const std::string& name : kNames) {
    std::string path = dir_text + "/" + name;
    auto w = File::Create(path);
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_FALSE((*w)->Write(name).err);
    EXPECT_FALSE((*w)->Close());
    auto r = File::Open(path);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ReadAll(**r).value(), name);
    std::error_code ec;
    EXPECT_EQ(fs::file_size(FsPath(path), ec), name.size()) << name;
    EXPECT_FALSE(ec) << ec.message();
  }
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(FsPath(dir_text))) listed.push_back(PathText(e.path().filename()));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want = kNames;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  fs::remove_all(dir);
}

TEST(FsPath, RoundTripsTextAndMissingFilesFailByName) {
  for (const std::string& name : kNames) EXPECT_EQ(PathText(FsPath(name)), name);
  std::string missing = PathText(fs::temp_directory_path()) + "/" + kNames[1] + ".missing";
  auto f = File::Open(missing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text().rfind("open " + missing + ": ", 0), 0u) << f.error().Text();
}

}  // namespace
}  // namespace base
