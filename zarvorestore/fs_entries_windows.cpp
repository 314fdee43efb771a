#include <windows.h>

#include <cerrno>

#include "base/fspath.h"
#include "zarvorestore/fs_entries.h"
#include "zarvorestore/path.h"

namespace zarvorestore {

namespace {

int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
  }
}

int64_t sizeOf(DWORD high, DWORD low) { return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low); }

}  // namespace

std::expected<FileInfo, int> statEntry(const std::string& p) {
  // Opening the entry itself (no access, backup semantics for a directory)
  // follows links, as a stat does.
  HANDLE h = CreateFileW(base::SystemPath(p).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(errnoOf(GetLastError()));
  BY_HANDLE_FILE_INFORMATION fi;
  bool ok = GetFileInformationByHandle(h, &fi) != 0;
  DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) return std::unexpected(errnoOf(code));
  bool dir = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return FileInfo{"", dir ? 0 : sizeOf(fi.nFileSizeHigh, fi.nFileSizeLow), dir};
}

std::expected<std::vector<FileInfo>, ListError> listEntries(const std::string& dir) {
  // The pattern is built on the system form: a long directory keeps its
  // extended-length prefix, which a "\*" added afterwards would not get.
  std::wstring pattern = base::SystemPath(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/' && pattern.back() != L':') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A directory with no entries at all (a drive root can be one).
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<FileInfo>{};
    return std::unexpected(ListError{"open", errnoOf(code)});
  }
  std::vector<FileInfo> infos;
  for (bool more = true; more; more = FindNextFileW(h, &fd) != 0) {
    std::wstring_view name(fd.cFileName);
    if (name == L"." || name == L"..") continue;
    FileInfo info{base::Narrow(name), 0, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
    if (!info.dir) info.size = sizeOf(fd.nFileSizeHigh, fd.nFileSizeLow);
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link: what it leads to, as on other systems; a broken one stays a
      // file of no size.
      auto target = statEntry(path::Join(dir, info.name));
      info.dir = target && target->dir;
      info.size = target ? target->size : 0;
    }
    infos.push_back(std::move(info));
  }
  DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return std::unexpected(ListError{"readdirent", errnoOf(code)});
  return infos;
}

}  // namespace zarvorestore
