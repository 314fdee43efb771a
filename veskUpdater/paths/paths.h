// Lexical path functions (clean, join, directory, "lies inside") for either
// platform's rules, so the Windows rules are tested on any machine.
//
// Pure: no function here touches the file system. Under the Windows rules
// "\" and "/" are both separators, a path may begin with a volume name
// ("C:" or "\\host\share"), "C:x" is relative to drive C's current folder,
// names compare without regard to ASCII case, and results use "\".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::paths {

enum class Rules { kPosix, kWindows };

// The rules of the machine this program was built for.
constexpr Rules kNative =
#ifdef _WIN32
    Rules::kWindows;
#else
    Rules::kPosix;
#endif

bool IsSeparator(char c, Rules rules);
char Separator(Rules rules);

// Length of the volume name that begins p: "C:" (2) or "\\host\share";
// always 0 under the POSIX rules. An incomplete UNC name ("\\host") is a
// volume name as a whole.
size_t VolumeNameLength(std::string_view p, Rules rules);

// Whether p names the same place whatever the current folder: rooted and,
// under the Windows rules, with a volume name ("\x" and "C:x" are not).
bool IsAbs(std::string_view p, Rules rules);

// The shortest equivalent path by lexical processing: separators collapsed,
// "." removed, "name/.." removed, ".." at the root dropped. "" gives ".".
std::string Clean(std::string_view p, Rules rules);

// a and b joined by a separator and cleaned; an empty part is left out and
// two empty parts give "". b is appended even when it is absolute, so the
// result never leaves a's tree through b's root, only through "..".
std::string Join(std::string_view a, std::string_view b, Rules rules);

// Everything but the last element, cleaned ("a/b" -> "a", "a" -> ".",
// "/a" -> "/", "C:\a" -> "C:\").
std::string Dir(std::string_view p, Rules rules);

// Whether target is dest or lies below it, comparing the cleaned paths
// element by element (so "inst" does not hold "inst-evil/x"). An empty dest
// is the current folder, which holds every relative path that does not
// begin with "..". Paths on different volumes never hold each other.
bool LiesInside(std::string_view dest, std::string_view target, Rules rules);

}  // namespace vesk::paths
