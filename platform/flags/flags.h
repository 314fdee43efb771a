// A small command-line option parser with option groups and a help writer.
//
// It knows nothing of the programs that use it. Options are declared in named
// groups; values are written straight into the caller's variables, which must
// outlive the parser.
//
// Syntax, chosen per parser (Syntax::kWindows or Syntax::kPosix):
//   -x  -x=value  -xvalue  -abc     short options; a letter that takes a value
//                                   takes the rest of the group as its value
//   --name  --name=value            long options
//   /x  /name  /name:value          Windows syntax only; "/" plus one character
//                                   is a short option, plus more a long one.
//                                   Elsewhere such an argument is positional, so
//                                   that an absolute path needs no "--dir=".
//   anything else ("-", "--", words) is a positional argument; options and
//   positional arguments may be mixed and "--" does not end the options.
// Messages and the help name options in the parser's syntax: "/h, /host" and
// "/host:<hostname>" in the Windows one, "-h, --host" and "--host=<hostname>"
// in the other.
// A value that is not attached is taken from the next argument, unless the
// option's value is optional (then only an attached value counts). A value
// beginning with a double quote is read as a quoted string with escapes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace flags {

enum class Syntax {
  kWindows,  // "-", "--" and "/" options
  kPosix,    // "-" and "--" options only
};

// The syntax of the platform the program is built for.
constexpr Syntax NativeSyntax() {
#ifdef _WIN32
  return Syntax::kWindows;
#else
  return Syntax::kPosix;
#endif
}

// What an option looks like, apart from where its value goes. Declared with
// the chained setters: g.Text(&host, "host").Short('h').ValueName("<hostname>");
struct OptionSpec {
  std::string long_name;   // without the leading "--" or "/"; may be empty
  char short_name = 0;     // 0 when the option has none
  std::string value_name;  // shown in the help after ":"
  std::string description;
  // Values set before the command line is read; several only for lists.
  std::vector<std::string> defaults;
  // Shown in the help in place of the default; "-" hides it.
  std::string default_mask;
  // When set, the value may be left out and then is this text; only an
  // attached value ("--name=v", "/name:v", "-xv") is taken.
  std::optional<std::string> optional_value;

  OptionSpec& Short(char c) {
    short_name = c;
    return *this;
  }
  OptionSpec& ValueName(std::string v) {
    value_name = std::move(v);
    return *this;
  }
  OptionSpec& Description(std::string v) {
    description = std::move(v);
    return *this;
  }
  OptionSpec& Default(std::string v) {
    defaults.push_back(std::move(v));
    return *this;
  }
  OptionSpec& DefaultMask(std::string v) {
    default_mask = std::move(v);
    return *this;
  }
  OptionSpec& OptionalValue(std::string v) {
    optional_value = std::move(v);
    return *this;
  }
};

// A named set of options, registered with Parser::AddGroup.
class Group {
 public:
  explicit Group(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // Each declares an option with a long name ("" for a short option only) and
  // returns its spec for the chained setters; the reference is good until the
  // next option of the group is declared.
  //
  // A switch: true when given; it takes no value.
  OptionSpec& Switch(bool* target, std::string long_name);
  // A text value; the last occurrence wins.
  OptionSpec& Text(std::string* target, std::string long_name);
  // A signed 32-bit decimal integer.
  OptionSpec& Int(int32_t* target, std::string long_name);
  // A text value that may be given many times; each occurrence is appended.
  OptionSpec& TextList(std::vector<std::string>* target, std::string long_name);
  // Called at once for every occurrence, in order, with its text value.
  OptionSpec& Callback(std::function<void(std::string_view)> target, std::string long_name);

  enum class Kind { kSwitch, kText, kInt, kTextList, kCallback };
  struct Option {
    OptionSpec spec;
    Kind kind = Kind::kSwitch;
    bool* b = nullptr;
    std::string* s = nullptr;
    int32_t* i = nullptr;
    std::vector<std::string>* list = nullptr;
    std::function<void(std::string_view)> callback;
    // The value the target held before the command line was read (help only).
    std::string preset_text;
    bool user_set = false;  // a list drops its defaults on the first given value

    bool TakesValue() const { return kind != Kind::kSwitch; }
    std::string CurrentText() const;
  };
  const std::vector<Option>& Options() const { return options_; }

 private:
  friend class Parser;
  OptionSpec& Add(Kind kind, std::string long_name);

  std::string name_;
  std::vector<Option> options_;
};

// Called for an option that no group declares, with its name (no prefix), the
// value attached to it if any, and the arguments after it. Returns the
// arguments left after it (a suffix of `rest`: without the first one when that
// was taken as the value) or the error that ends the parse.
using UnknownOptionHandler = std::function<std::expected<std::span<const std::string>, base::Error>(
    std::string_view name, std::optional<std::string_view> value, std::span<const std::string> rest)>;

class Parser {
 public:
  // `command` is the program name and its usage text, shown by the help;
  // `syntax` is how options are written on the command line, in messages and
  // in the help.
  explicit Parser(std::string command, Syntax syntax = NativeSyntax());
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  void SetUnknownOptionHandler(UnknownOptionHandler handler) { unknown_ = std::move(handler); }

  // Registers a group after those already registered. Fails on a malformed
  // declaration (no name, a name declared twice, a default that is no value of
  // the option's type); nothing is registered then.
  base::Error AddGroup(Group group);

  // Reads the arguments (without the program name). Returns the positional
  // arguments in order, or the first error.
  std::expected<std::vector<std::string>, base::Error> Parse(std::span<const std::string> args);

  // The whole help text.
  std::string Help() const;

  const std::string& Command() const { return command_; }
  Syntax OptionSyntax() const { return syntax_; }

 private:
  using Option = Group::Option;
  class Run;

  std::string command_;
  Syntax syntax_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::map<std::string, Option*, std::less<>> by_long_;
  std::map<char, Option*> by_short_;
  UnknownOptionHandler unknown_;
  bool parsed_ = false;
};

// How an option is named in messages: "/h, /host", "/port" or "/x" in the
// Windows syntax; "-h, --host", "--port" or "-x" in the other.
std::string DisplayName(const OptionSpec& spec, Syntax syntax = NativeSyntax());

// Reads a double-quoted string with escapes (\n, \t, \", \\, \xhh, \ooo,
// \uhhhh, \Uhhhhhhhh ...). The whole text must be one such string.
std::expected<std::string, base::Error> Unquote(std::string_view quoted);

// Reads a signed 32-bit decimal integer ("+7", "-3"; no blanks).
std::expected<int32_t, base::Error> ParseInt32(std::string_view text);

}  // namespace flags
