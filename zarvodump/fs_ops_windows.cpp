/*
 * Makes folders level by level and removes files through the Win32 calls, with paths put into the
 * system's form first. The one-argument makeDirs hands CreateDirectoryW to the other, which climbs
 * to the nearest existing ancestor and then creates downwards.
 */
#include <windows.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fspath.h"
#include "zarvodump/fs_ops.h"

namespace zarvodump {

namespace {

bool isDir(const std::wstring& systemPath) {
  DWORD attributes = GetFileAttributesW(systemPath.c_str());
  // A plain file gives false, so makeDirs tries to create a folder in its place and reports
  // ERROR_ALREADY_EXISTS.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string systemMessage(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

}  // namespace

base::Error makeDirs(const std::string& dir, const std::function<unsigned long(const std::wstring&)>& createDirectory) {
  // The missing folders, the innermost first, up to the first one there (or
  // the root).
  std::vector<std::wstring> missing;
  for (std::filesystem::path p = base::FsPath(dir); !p.empty(); p = p.parent_path()) {
    std::wstring systemPath = base::SystemPath(base::PathText(p));
    if (isDir(systemPath)) break;
    missing.push_back(std::move(systemPath));
    if (p == p.parent_path()) break;  // a root
  }
  // CreateDirectoryW makes one level and needs its parent: for a\b\c with only a present, missing
  // holds c then b, and b must be made first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    DWORD err = createDirectory(*it);
    // "a\b\" names "a\b" once more.
    if (err != 0 && !(err == ERROR_ALREADY_EXISTS && isDir(*it))) {
      return base::NewError("mkdir " + dir + ": " + systemMessage(err));
    }
  }
  return {};
}

base::Error makeDirs(const std::string& dir) {
  return makeDirs(dir, [](const std::wstring& systemPath) -> unsigned long {
    return CreateDirectoryW(systemPath.c_str(), nullptr) ? 0 : GetLastError();
  });
}

base::Error removeFile(const std::string& path) {
  if (DeleteFileW(base::SystemPath(path).c_str())) return {};
  return base::NewError("remove " + path + ": " + systemMessage(GetLastError()));
}

}  // namespace zarvodump
