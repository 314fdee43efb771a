/*
 * Parses the command line and prints its help from one table, whose rows tie a flag's name to its
 * help text and to the Settings member it fills. ParseFlags walks the arguments by index and
 * stores values through the member pointers, and Usage reads the defaults through the same
 * pointers. A new row in the table therefore serves both.
 */
#include "veskUpdater/flags.h"

namespace vesk {
namespace {

struct FlagDef {
  std::string_view name;
  std::string_view usage;
  std::string Settings::* field;
};

const FlagDef kFlags[] = {
    {"bundle", "Path to the update package", &Settings::bundle},
    {"inst-dir", "Path to the application install dir", &Settings::inst_dir},
    {"app-name", "Application executable name", &Settings::app_name},
};

const FlagDef* Find(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

std::expected<Settings, FlagError> ParseFlags(const std::vector<std::string>& args) {
  Settings settings;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    // With two dashes taken off, "---x" leaves "-x" and "--=b" leaves "=b"; both are refused here,
    // before the lookup could report them as undefined flags.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(FlagError{"bad flag syntax: " + arg});
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first "=" splits, so "--app-name=a=b" gives the value "a=b". "-inst-dir=" sets
    // has_value with empty text, so the next argument is not consumed.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const FlagDef* flag = Find(name);
    if (flag == nullptr) {
      // Reached only when the table has no such name, so a row called "h" or "help" would take
      // precedence over the help request.
      if (name == "h" || name == "help") return std::unexpected(FlagError{});
      return std::unexpected(FlagError{"flag provided but not defined: -" + name});
    }
    if (!has_value) {
      if (i >= args.size()) return std::unexpected(FlagError{"flag needs an argument: -" + name});
      value = args[i++];
    }
    settings.*(flag->field) = value;
  }
  return settings;
}

std::string Usage() {
  std::string out = "Usage of veskUpdater:\n";
  const Settings defaults;
  for (const FlagDef& f : kFlags) {
    out += "  -";
    out += f.name;
    out += " string\n    \t";
    out += f.usage;
    const std::string& def = defaults.*(f.field);
    if (!def.empty()) out += " (default \"" + def + "\")";
    out += '\n';
  }
  return out;
}

}  // namespace vesk
