// File-system paths as the tools hold them (UTF-8 text) and as the system
// takes them. On Windows the system's narrow calls use the ANSI code page,
// which cannot name most non-ASCII files: every path goes through the wide
// (UTF-16) form there. Elsewhere paths are bytes and pass through unchanged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// The path named by utf8. Invalid UTF-8 is replaced, never dropped, so a bad
// name fails to open instead of opening another file.
std::filesystem::path FsPath(std::string_view utf8);

// The UTF-8 text of p (a file name read from a directory listing, say).
std::string PathText(const std::filesystem::path& p);

#ifdef _WIN32
// UTF-8 to UTF-16 and back with the system's converter; invalid sequences
// become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The wide form of a path for the system's calls. The classic calls stop at
// 260 characters (248 for a directory); a path that long goes to the system
// as the extended-length form of its full path, which reaches 32,767. Shorter
// paths are only widened.
std::wstring SystemPath(std::string_view utf8);
#endif

// The extended-length form of a full Windows path (a drive or a UNC path,
// backslashes, no "." or ".." elements: what the system's full-path call
// returns): \\?\C:\... or \\?\UNC\host\share\..., when it is at least
// 248 characters long. Shorter paths, paths already in a device form and
// anything else come back unchanged. Apart from SystemPath so the rule runs
// everywhere.
std::wstring LongPathForm(std::wstring_view full);

}  // namespace base
