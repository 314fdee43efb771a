// What Windows makes of a file name: the names it keeps for devices, and the
// letter case it ignores. Used by every tool that writes files meant for
// Windows, on any system, so that a name is judged the same everywhere.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Whether Windows opens a device instead of a file or folder named `element`
// (one path element, UTF-8): CON, PRN, AUX, NUL, CONIN$, CONOUT$, and COM or
// LPT followed by one of the digits 0-9 or the superscripts ¹ ² ³, in any
// letter case, alone or before an extension or a stream name ("nul.txt",
// "COM1.tar.gz", "aux:x"). Blanks before the extension change nothing
// ("NUL .txt"); anything else before it does ("NULL", "xNUL", "COM10").
bool IsWindowsDeviceName(std::string_view element);

// The UTF-8 text with every character replaced by its simple upper-case
// mapping, one character for one ("ı" and "i" give "I", "ſ" gives "S", "ß"
// stays): two names with the same result are one name on a Windows volume,
// which ignores letter case this way. Bytes that are not valid UTF-8 are kept.
std::string WindowsUpper(std::string_view utf8);

}  // namespace base
