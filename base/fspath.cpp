#include "base/fspath.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace base {

namespace {

// The classic limit of a directory's path; a file's is 260.
constexpr size_t kLongPath = 248;

}  // namespace

std::wstring LongPathForm(std::wstring_view full) {
  std::wstring out(full);
  if (full.size() < kLongPath) return out;
  if (full.starts_with(L"\\\\")) {
    // \\?\..., \\.\... and \??\... are device forms already; \\host\share is UNC.
    if (full.size() > 2 && (full[2] == L'?' || full[2] == L'.')) return out;
    return L"\\\\?\\UNC\\" + out.substr(2);
  }
  bool drive = full.size() >= 3 && full[1] == L':' && full[2] == L'\\' &&
               ((full[0] >= L'A' && full[0] <= L'Z') || (full[0] >= L'a' && full[0] <= L'z'));
  return drive ? L"\\\\?\\" + out : out;
}

#ifdef _WIN32

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring SystemPath(std::string_view utf8) {
  std::wstring wide = Widen(utf8);
  // The full form's length decides: a short relative path names a long one
  // from a deep working directory.
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0 || n - 1 < kLongPath) return wide;  // a fault is the system call's to report
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return wide;
  full.resize(n);
  return LongPathForm(full);
}

std::filesystem::path FsPath(std::string_view utf8) { return std::filesystem::path(Widen(utf8)); }

std::string PathText(const std::filesystem::path& p) { return Narrow(p.native()); }

#else

std::filesystem::path FsPath(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string PathText(const std::filesystem::path& p) { return p.native(); }

#endif

}  // namespace base
