// How the update applier makes a symbolic link on Windows, apart from the
// system calls themselves, which come through WindowsLinkSystem so that the
// rules are tested on any machine (wine 8's CreateSymbolicLinkW reports
// success and makes nothing, so no run under wine shows them).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vesk::sys {

// The system's side of making a link. Paths are UTF-8.
class WindowsLinkSystem {
 public:
  virtual ~WindowsLinkSystem() = default;
  // CreateSymbolicLinkW(link, target, flags): 0 on success, otherwise the
  // system's error code.
  virtual uint32_t CreateSymbolicLink(const std::string& link, const std::string& target, uint32_t flags) = 0;
  // Whether path names an existing folder, links followed.
  virtual bool IsFolder(const std::string& path) = 0;
  // The system's text for an error code.
  virtual std::string Message(uint32_t code) = 0;
};

inline constexpr uint32_t kSymbolicLinkFlagDirectory = 0x1;
// Lets links be made without the symbolic-link privilege where the system
// allows it (developer mode); older systems refuse the flag as an invalid
// parameter.
inline constexpr uint32_t kSymbolicLinkAllowUnprivilegedCreate = 0x2;
inline constexpr uint32_t kErrorInvalidParameter = 87;

// Creates a link at link pointing to target ('/' written as '\'). A target
// that names an existing folder, taken relative to the link's folder unless
// absolute, makes a folder link, as Windows needs to know when the link is
// made. The link is first asked for without the privilege and, where the
// system refuses that flag, asked for again plainly. The error reads
// "symlink TARGET LINK: <the system's text>".
base::Error MakeWindowsLink(const std::string& target, const std::string& link, WindowsLinkSystem& system);

}  // namespace vesk::sys
