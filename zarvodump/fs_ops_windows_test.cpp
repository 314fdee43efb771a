#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fspath.h"
#include "base/io.h"
#include "zarvodump/fs_ops.h"

namespace zarvodump {
namespace {

bool isDir(const std::wstring& systemPath) {
  DWORD attributes = GetFileAttributesW(systemPath.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A dump folder past the classic 248-character limit: each folder reaches the
// system's call in the long-path form from the limit on, and its plain form
// below it. The runtime's own call, given plain paths, fails past the limit
// on a Windows without long-path support; wine does not enforce the limit, so
// the test looks at what the system is given.
TEST(MakeDirs, FoldersPastTheClassicLimitReachTheSystemInTheLongPathForm) {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  ASSERT_GT(n, 0u);
  std::wstring top = std::wstring(temp, n) + L"zarvodump_fs_ops_" + std::to_wstring(GetCurrentProcessId());
  std::vector<std::wstring> folders = {top};  // plain full paths, outermost first
  while (folders.back().size() < 300) folders.push_back(folders.back() + L"\\" + std::wstring(40, L'd'));
  const std::string deep = base::Narrow(folders.back());

  std::vector<std::wstring> asked;
  auto create = [&](const std::wstring& systemPath) -> unsigned long {
    asked.push_back(systemPath);
    return CreateDirectoryW(systemPath.c_str(), nullptr) ? 0 : GetLastError();
  };
  base::Error err = makeDirs(deep, create);
  ASSERT_TRUE(err.ok()) << err.Text();
  std::vector<std::wstring> expected;
  for (const std::wstring& f : folders) expected.push_back(f.size() >= 248 ? L"\\\\?\\" + f : f);
  EXPECT_TRUE(asked == expected) << asked.size() << " folders asked for";
  EXPECT_TRUE(isDir(expected.back()));

  // Made already: the system is asked for nothing.
  asked.clear();
  EXPECT_TRUE(makeDirs(deep, create).ok());
  EXPECT_TRUE(asked.empty());

  // A file in a long folder is removed by the same form; a folder cannot be
  // made below a file.
  const std::string file = deep + "\\oplog.bson";
  {
    auto f = base::File::Create(file);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE((*f)->Close().ok());
  }
  err = makeDirs(file + "\\db");
  EXPECT_EQ(err.Text().rfind("mkdir " + file + "\\db: ", 0), 0u) << err.Text();
  EXPECT_TRUE(removeFile(file).ok());
  EXPECT_EQ(GetFileAttributesW(base::SystemPath(file).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(removeFile(file).ok());

  for (auto it = expected.rbegin(); it != expected.rend(); ++it) RemoveDirectoryW(it->c_str());
  EXPECT_FALSE(isDir(top));
}

}  // namespace
}  // namespace zarvodump
