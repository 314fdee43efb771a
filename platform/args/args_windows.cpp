#include <windows.h>
#include <shellapi.h>

#include "base/fspath.h"
#include "platform/args/args.h"

namespace platform::args {

std::vector<std::string> SplitCommandLine(std::wstring_view line) {
  std::wstring text(line);
  int n = 0;
  LPWSTR* list = CommandLineToArgvW(text.c_str(), &n);
  std::vector<std::string> out;
  if (!list) return out;
  for (int i = 0; i < n; ++i) out.push_back(base::Narrow(list[i]));
  LocalFree(list);
  return out;
}

std::vector<std::string> OsArgs(int argc, char** argv) {
  std::vector<std::string> out = SplitCommandLine(GetCommandLineW());
  // Should the system's split fail, the ANSI arguments are still better than none.
  if (out.empty()) out.assign(argv, argv + argc);
  return out;
}

}  // namespace platform::args
