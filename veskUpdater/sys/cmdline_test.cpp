#include "veskUpdater/sys/cmdline.h"

#include <gtest/gtest.h>

namespace vesk::sys {
namespace {

// The system's splitting of a command line into arguments (after the
// program name): blanks separate outside quotes; 2n backslashes before a
// quote give n and the quote toggles quoting; 2n+1 give n and a literal
// quote; other backslashes are literal.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLineTest, SplitsBackToTheSameArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"url.dll,FileProtocolHandler", "C:\\Program Files\\My App\\my_app.exe"},
      {"plain", "", "two words", "tab\there"},
      {"ends with slash\\", "C:\\dir with blank\\", "\\\\server\\share\\x y"},
      {"say \"hi\"", "back\\\"quote", "\\\\\"", "\""},
  };
  for (const auto& argv : cases) {
    EXPECT_EQ(Split(WindowsCommandLine(argv)), argv) << WindowsCommandLine(argv);
  }
}

TEST(WindowsCommandLineTest, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(WindowsCommandLine({"C:\\windows\\System32\\rundll32.exe", "url.dll,FileProtocolHandler",
                                "C:\\Program Files\\My App\\my_app.exe"}),
            "C:\\windows\\System32\\rundll32.exe url.dll,FileProtocolHandler "
            "\"C:\\Program Files\\My App\\my_app.exe\"");
  EXPECT_EQ(WindowsCommandLine({""}), "\"\"");
}

}  // namespace
}  // namespace vesk::sys
