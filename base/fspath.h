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
#endif

}  // namespace base
