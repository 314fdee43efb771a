// The update applier's command line: three text flags, each written with
// one or two dashes and its value after "=" or as the next argument.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct Settings {
  std::string bundle;               // path of the update package
  std::string inst_dir;             // install folder
  std::string app_name = "my_app";  // executable name without ".exe"
};

// Why parsing stopped without settings: the parser's message ("flag
// provided but not defined: -x", "flag needs an argument: -bundle",
// "bad flag syntax: ---x"), or "" when help was asked for with -h or -help.
struct FlagError {
  std::string message;
};

// Parses args (without the program name). Parsing stops at the first
// argument that is not a flag ("x", "-") or after "--"; the rest is ignored.
// The next argument is a flag's value even when it begins with "-"; the
// last of repeated flags wins.
std::expected<Settings, FlagError> ParseFlags(const std::vector<std::string>& args);

// The listing of the flags with their descriptions and defaults.
std::string Usage();

}  // namespace vesk
