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

// Full paths from the 248-character directory limit on take the
// extended-length form; a shorter path, a device form and a relative path
// (which the system call never returns) stay as they are.
TEST(LongPathForm, PrefixesLongDriveAndUncPathsOnly) {
  const std::wstring tail(260, L'x');
  const std::wstring under(230, L'x');
  struct Case {
    std::wstring in, want;
  };
  const std::vector<Case> cases = {
      {L"C:\\" + tail, L"\\\\?\\C:\\" + tail},
      {L"z:\\d\\" + tail, L"\\\\?\\z:\\d\\" + tail},
      {L"\\\\host\\share\\" + tail, L"\\\\?\\UNC\\host\\share\\" + tail},
      {L"\\\\?\\C:\\" + tail, L"\\\\?\\C:\\" + tail},
      {L"\\\\.\\C:\\" + tail, L"\\\\.\\C:\\" + tail},
      {L"C:\\" + under, L"C:\\" + under},
      {L"\\\\host\\s\\" + under, L"\\\\host\\s\\" + under},
      {L"rel\\" + tail, L"rel\\" + tail},
      {L"C:" + tail, L"C:" + tail},
  };
  for (const Case& c : cases) EXPECT_TRUE(LongPathForm(c.in) == c.want) << c.in.size();
  // The limit itself: 247 characters stay, 248 take the prefix.
  EXPECT_EQ(LongPathForm(L"C:\\" + std::wstring(244, L'x')).size(), 247u);
  EXPECT_EQ(LongPathForm(L"C:\\" + std::wstring(245, L'x')).size(), 252u);
}

}  // namespace
}  // namespace base
