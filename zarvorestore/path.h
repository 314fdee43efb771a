// Lexical path rules of the platform: clean-up, joining, directory and last
// element, as the dump layout names things. Nothing here touches the disk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarvorestore::path {

// Path rules: Posix ('/' only) or Windows ('/' and backslash, written as a
// backslash; a volume such as C:, //host/share, //?/C: or //?/UNC/host/share,
// with either slash, is kept whole in front and never cleaned away). Native
// is the running system's.
enum class Style { Posix, Windows };
#ifdef _WIN32
inline constexpr Style kNative = Style::Windows;
#else
inline constexpr Style kNative = Style::Posix;
#endif
std::string Clean(std::string_view p, Style s = kNative);
std::string Join(std::string_view dir, std::string_view name, Style s = kNative);
std::string Dir(std::string_view p, Style s = kNative);
std::string Base(std::string_view p, Style s = kNative);
// The length of p's volume: 0 under Posix rules or when p has none.
size_t VolumeLen(std::string_view p, Style s = kNative);

}  // namespace zarvorestore::path
