/*
 * Makes a Windows symbolic link through a WindowsLinkSystem, settling the separators and the
 * folder flag before the first request.
 */
#include "veskUpdater/sys/windows_link.h"

#include "base/format.h"
#include "veskUpdater/paths/paths.h"

namespace vesk::sys {

base::Error MakeWindowsLink(const std::string& target, const std::string& link, WindowsLinkSystem& system) {
  constexpr paths::Rules kRules = paths::Rules::kWindows;
  std::string native = target;
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  // For the link C:\inst\a\l, the target ..\lib is looked up as C:\inst\lib, while the link itself
  // still stores ..\lib.
  std::string resolved = paths::IsAbs(native, kRules) ? native : paths::Join(paths::Dir(link, kRules), native, kRules);
  uint32_t flags = system.IsFolder(resolved) ? kSymbolicLinkFlagDirectory : 0;
  uint32_t code = system.CreateSymbolicLink(link, native, flags | kSymbolicLinkAllowUnprivilegedCreate);
  if (code == kErrorInvalidParameter) code = system.CreateSymbolicLink(link, native, flags);
  if (code == 0) return {};
  return base::NewError(base::Sprintf("symlink %s %s: %s", target, link, system.Message(code)));
}

}  // namespace vesk::sys
