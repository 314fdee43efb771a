/*
 * Matches command-line arguments against registered options, writes the values through the
 * callers' pointers and returns whatever is not an option. A Group gathers options with their
 * targets; AddGroup checks a whole group, takes ownership of it and indexes its options by long
 * and short name. Parse first writes the defaults, then hands the arguments to a Run, which
 * consumes them from the front and looks names up in those indexes. The targets must therefore
 * outlive the parse. The first error ends it, and values stored before that point stay in place.
 */
#include "platform/flags/flags.h"

#include <algorithm>
#include <charconv>

#include "base/abort.h"
#include "base/format.h"

namespace flags {
namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsWindowsOption(std::string_view a, Syntax syntax) {
  return syntax == Syntax::kWindows && a.size() >= 2 && a[0] == '/';
}

// Whether an argument is written as an option (and so cannot be a value).
bool LooksLikeOption(std::string_view a, Syntax syntax) {
  if (IsWindowsOption(a, syntax)) return true;
  if (a.size() >= 3 && a[0] == '-' && a[1] == '-' && a[2] != '-') return true;
  if (a.size() >= 2 && a[0] == '-' && a[1] != '-') return true;
  return false;
}

// Lists and callbacks are reported as "string" too, since their single values are plain text.
std::string_view TypeNameOf(Group::Kind kind) { return kind == Group::Kind::kInt ? "int" : "string"; }

// Byte length of the UTF-8 sequence that starts with c (1 for stray bytes), so
// a short option written with a non-ASCII character is named whole.
size_t RuneLength(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

// Decodes a double-quoted string with backslash escapes. The whole text must be one quoted string:
// an unescaped quote or a raw newline inside fails, and so does an escape not listed here, such as
// \'.
std::expected<std::string, base::Error> Unquote(std::string_view q) {
  static const base::Error kSyntax = base::NewError("invalid syntax");
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::unexpected(kSyntax);
  std::string_view s = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\n') return std::unexpected(kSyntax);
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // The closing quote is already cut off, so a backslash in last place has nothing to escape.
    // The three characters "\" end up here and are refused.
    if (i + 1 >= s.size()) return std::unexpected(kSyntax);
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        // The index already stands past the escape letter, so this asks for two more characters
        // before either is read. \x41 gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 > s.size()) return std::unexpected(kSyntax);
        int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(kSyntax);
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        if (i + n > s.size()) return std::unexpected(kSyntax);
        // Eight hex digits fill exactly 32 bits, so the sum cannot overflow before the range check
        // below. Surrogates are refused because they are not characters on their own.
        uint32_t r = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = HexValue(s[i + k]);
          if (h < 0) return std::unexpected(kSyntax);
          r = r * 16 + static_cast<uint32_t>(h);
        }
        if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return std::unexpected(kSyntax);
        base::AppendRune(out, r);
        i += n;
        break;
      }
      default: {
        // An octal escape has exactly three digits, the first of which is already in e. \101 gives
        // 64 + 0 + 1 = 65, while \400 gives 256, which does not fit a byte and is refused below.
        if (!IsOctal(e) || i + 2 > s.size() || !IsOctal(s[i]) || !IsOctal(s[i + 1])) {
          return std::unexpected(kSyntax);
        }
        int v = (e - '0') * 64 + (s[i] - '0') * 8 + (s[i + 1] - '0');
        if (v > 255) return std::unexpected(kSyntax);
        out += static_cast<char>(v);
        i += 2;
        break;
      }
    }
  }
  return out;
}

// Reads a decimal number with an optional sign; spaces and an empty text are syntax errors. The
// sign is taken off first and the magnitude read as unsigned 64 bits, so that range and syntax
// errors can be told apart.
std::expected<int32_t, base::Error> ParseInt32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') {
    return std::unexpected(base::Errorf("parsing %s: invalid syntax", base::Quote(text)));
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Trailing text after a number that fits, as in "12x", is caught here. An overflowing number
  // goes on to the loop below, so that twenty nines followed by "x" count as bad syntax rather
  // than out of range.
  if (end != digits.data() + digits.size() && ec != std::errc::result_out_of_range) {
    return std::unexpected(base::Errorf("parsing %s: invalid syntax", base::Quote(text)));
  }
  // A run of digits too long for 64 bits stops from_chars early; look past it.
  for (const char* p = end; p != digits.data() + digits.size(); ++p) {
    if (*p < '0' || *p > '9') {
      return std::unexpected(base::Errorf("parsing %s: invalid syntax", base::Quote(text)));
    }
  }
  // The negative side reaches one further: -2147483648 has the magnitude 2^31 and passes, while
  // +2147483648 does not. Negating in 64 bits below keeps that case from overflowing.
  uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return std::unexpected(base::Errorf("parsing %s: value out of range", base::Quote(text)));
  }
  int64_t v = static_cast<int64_t>(magnitude);
  return static_cast<int32_t>(negative ? -v : v);
}

// Gives "-v, --verbose", or "/v, /verbose" in Windows syntax, and just the one name when the other
// is missing.
std::string DisplayName(const OptionSpec& spec, Syntax syntax) {
  const bool windows = syntax == Syntax::kWindows;
  std::string out;
  if (spec.short_name) {
    out += windows ? "/" : "-";
    out += spec.short_name;
  }
  if (!spec.long_name.empty()) {
    if (!out.empty()) out += ", ";
    out += windows ? "/" : "--";
    out += spec.long_name;
  }
  return out;
}

// Parse records this text before it writes any defaults. A zero integer gives an empty text, the
// same as an unset string.
std::string Group::Option::CurrentText() const {
  switch (kind) {
    case Kind::kText: return *s;
    case Kind::kInt: return *i == 0 ? std::string() : std::to_string(*i);
    case Kind::kTextList: {
      std::string out;
      for (const auto& v : *list) {
        if (!out.empty()) out += ", ";
        out += v;
      }
      return out;
    }
    case Kind::kSwitch:
    case Kind::kCallback: break;
  }
  return {};
}

// Appends the option and leaves it last in the list. The typed functions below rely on that when
// they set their target through options_.back().
OptionSpec& Group::Add(Kind kind, std::string long_name) {
  Option& o = options_.emplace_back();
  o.kind = kind;
  o.spec.long_name = std::move(long_name);
  return o.spec;
}

OptionSpec& Group::Switch(bool* target, std::string long_name) {
  OptionSpec& spec = Add(Kind::kSwitch, std::move(long_name));
  options_.back().b = target;
  return spec;
}

OptionSpec& Group::Text(std::string* target, std::string long_name) {
  OptionSpec& spec = Add(Kind::kText, std::move(long_name));
  options_.back().s = target;
  return spec;
}

OptionSpec& Group::Int(int32_t* target, std::string long_name) {
  OptionSpec& spec = Add(Kind::kInt, std::move(long_name));
  options_.back().i = target;
  return spec;
}

OptionSpec& Group::TextList(std::vector<std::string>* target, std::string long_name) {
  OptionSpec& spec = Add(Kind::kTextList, std::move(long_name));
  options_.back().list = target;
  return spec;
}

OptionSpec& Group::Callback(std::function<void(std::string_view)> target, std::string long_name) {
  OptionSpec& spec = Add(Kind::kCallback, std::move(long_name));
  options_.back().callback = std::move(target);
  return spec;
}

Parser::Parser(std::string command, Syntax syntax) : command_(std::move(command)), syntax_(syntax) {}

// On failure nothing is registered, so the parser keeps its earlier groups unchanged. The two
// local maps find duplicates within this group, and the parser's indexes find clashes with groups
// added before.
base::Error Parser::AddGroup(Group group) {
  // Check the whole group before registering any of it.
  std::map<std::string, int, std::less<>> longs;
  std::map<char, int> shorts;
  for (const Option& o : group.options_) {
    const OptionSpec& sp = o.spec;
    if (sp.long_name.empty() && !sp.short_name) {
      return base::Errorf("an option of group %q has no name", group.name_);
    }
    if (!sp.long_name.empty()) {
      // A one-character long name could not be reached as "/x", which looks among the short names.
      // A name holding "=" or ":" would be cut at the separator during parsing and not be found.
      if (sp.long_name.size() < 2 || sp.long_name[0] == '-' ||
          sp.long_name.find_first_of("=: \t") != std::string::npos) {
        return base::Errorf("invalid long option name %q", sp.long_name);
      }
      // The count is zero at a name's first appearance and is raised in the same step, so the
      // second appearance in this group is the one that fails.
      if (by_long_.contains(sp.long_name) || longs[sp.long_name]++) {
        return base::Errorf("option name %q is declared twice", sp.long_name);
      }
    }
    if (sp.short_name) {
      unsigned char c = static_cast<unsigned char>(sp.short_name);
      // Short names are limited to visible ASCII, which is why ShortGroup looks up single-byte
      // letters only. The excluded punctuation introduces options or separates values.
      if (c <= ' ' || c >= 0x7F || c == '-' || c == '/' || c == '=' || c == ':') {
        return base::Errorf("invalid short option name %q", std::string(1, sp.short_name));
      }
      if (by_short_.contains(sp.short_name) || shorts[sp.short_name]++) {
        return base::Errorf("short option name %q is declared twice", std::string(1, sp.short_name));
      }
    }
    if (!sp.defaults.empty()) {
      if (o.kind == Group::Kind::kSwitch || o.kind == Group::Kind::kCallback) {
        return base::Errorf("option %s: only value options have defaults", DisplayName(sp, syntax_));
      }
      if (o.kind != Group::Kind::kTextList && sp.defaults.size() > 1) {
        return base::Errorf("option %s: only lists have several defaults", DisplayName(sp, syntax_));
      }
      // Parse dereferences the parsed default without a check, so a bad one must be stopped here.
      if (o.kind == Group::Kind::kInt) {
        if (auto v = ParseInt32(sp.defaults[0]); !v) {
          return base::Errorf("option %s: invalid default: %v", DisplayName(sp, syntax_), v.error());
        }
      }
    }
    if (!o.TakesValue() && sp.optional_value) {
      return base::Errorf("option %s: a switch takes no value", DisplayName(sp, syntax_));
    }
  }
  // The indexes hold pointers to the options, so they are filled after the group has moved to its
  // final place on the heap. Growth of groups_ moves the owning pointers and not the options;
  // adding to or removing from a registered group's options could leave the indexes dangling.
  auto& g = groups_.emplace_back(std::make_unique<Group>(std::move(group)));
  for (Option& o : g->options_) {
    if (!o.spec.long_name.empty()) by_long_.emplace(o.spec.long_name, &o);
    if (o.spec.short_name) by_short_.emplace(o.spec.short_name, &o);
  }
  return {};
}

// The state of one parse.
class Parser::Run {
 public:
  Run(Parser& p, std::span<const std::string> args) : p_(p), rest_(args) {}

  std::expected<std::vector<std::string>, base::Error> All() {
    while (!rest_.empty()) {
      std::string_view a = rest_.front();
      // The argument is removed before it is handled, so rest_ starts at the next one when Apply
      // looks for a value or the unknown-option handler is called.
      rest_ = rest_.subspan(1);
      base::Error err;
      if (IsWindowsOption(a, p_.syntax_)) {
        err = Named(a.substr(1), ':');
      } else if (a.size() >= 3 && a.starts_with("--") && a[2] != '-') {
        err = Named(a.substr(2), '=');
      } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
        err = ShortGroup(a.substr(1));
      } else {
        // Options may follow positional arguments, and a lone "--" is kept as a positional
        // argument without ending option parsing.
        positional_.emplace_back(a);
      }
      if (err) return std::unexpected(err);
    }
    // The result is moved out, so a Run serves a single parse.
    return std::move(positional_);
  }

 private:
  // "/name:value", "/x", "--name=value": one option whose name is the text up
  // to the separator; one character makes it a short option.
  base::Error Named(std::string_view body, char separator) {
    std::optional<std::string_view> value;
    std::string_view name = body;
    // The first separator splits, so "/path:C:\x" gives the name "path" and the value "C:\x".
    // "--name=" gives an empty value, which differs from no value: Apply then does not take the
    // next argument.
    if (size_t at = body.find(separator); at != std::string_view::npos) {
      name = body.substr(0, at);
      value = body.substr(at + 1);
    }
    Option* o = nullptr;
    // This holds for the slash form alone: "--v" is looked up as a long name and does not reach
    // the short option v.
    if (name.size() == 1 && separator == ':') {
      if (auto it = p_.by_short_.find(name[0]); it != p_.by_short_.end()) o = it->second;
    } else if (auto it = p_.by_long_.find(name); it != p_.by_long_.end()) {
      o = it->second;
    }
    if (!o) return Unknown(name, value);
    return Apply(*o, value);
  }

  // "-abc": letters in turn; a letter that takes a value takes the rest of the
  // group as its value, after an "=" when one follows the letter directly.
  base::Error ShortGroup(std::string_view body) {
    while (!body.empty()) {
      size_t n = std::min(RuneLength(static_cast<unsigned char>(body[0])), body.size());
      std::string_view letter = body.substr(0, n);
      std::string_view rest = body.substr(n);
      std::optional<std::string_view> attached;
      // With n taking a value, "-n5" and "-n=5" both attach "5", and "-vn5" first sets the switch
      // v. With "-n=" the attached value is empty but present.
      if (!rest.empty()) attached = rest[0] == '=' ? rest.substr(1) : rest;
      auto it = n == 1 ? p_.by_short_.find(letter[0]) : p_.by_short_.end();
      // An unknown letter ends the group, since without its description the rest could be a value
      // or more letters. The handler gets the rest as the attached value.
      if (it == p_.by_short_.end()) return Unknown(letter, attached);
      Option& o = *it->second;
      if (o.TakesValue()) return Apply(o, attached);
      if (!rest.empty() && rest[0] == '=') return Apply(o, attached);  // a switch with a value
      if (auto err = Apply(o, std::nullopt)) return err;
      body = rest;
    }
    return {};
  }

  base::Error Unknown(std::string_view name, std::optional<std::string_view> value) {
    if (!p_.unknown_) return base::Errorf("unknown flag `%s'", name);
    auto left = p_.unknown_(name, value, rest_);
    if (!left) return left.error();
    // The handler must return a tail of the arguments it was given: with three left it may consume
    // one and return the last two. When it consumes all of them it must return the empty tail of
    // that span, because a default-constructed empty span fails the end comparison.
    if (left->size() > rest_.size() || left->data() + left->size() != rest_.data() + rest_.size()) {
      base::Abort("flags: the unknown-option handler returned arguments that were not left over");
    }
    rest_ = *left;
    return {};
  }

  // Takes the value from the first source that has one: the attached text, the option's optional
  // value, then the next argument. An option with an optional value thus leaves the next argument
  // alone.
  base::Error Apply(Option& o, std::optional<std::string_view> attached) {
    const std::string name = DisplayName(o.spec, p_.syntax_);
    if (!o.TakesValue()) {
      if (attached) return base::Errorf("bool flag `%s' cannot have an argument", name);
      *o.b = true;
      return {};
    }
    std::string value;
    bool from_user = true;
    if (attached) {
      value = *attached;
    } else if (o.spec.optional_value) {
      value = *o.spec.optional_value;
      from_user = false;
    } else {
      if (rest_.empty()) return base::Errorf("expected argument for flag `%s'", name);
      const std::string& next = rest_.front();
      // A negative number is a value of a numeric option, not a short option.
      bool number = o.kind == Group::Kind::kInt && ParseInt32(next).has_value();
      // For a numeric option "-5" passes as a value, while a text option refuses it here and needs
      // the attached form, as in "--name=-5". Attached values skip this test.
      if (LooksLikeOption(next, p_.syntax_) && !number) {
        return base::Errorf("expected argument for flag `%s', but got option `%s'", name, next);
      }
      value = next;
      rest_ = rest_.subspan(1);
    }
    // A value from the user that opens with a quote must be a complete quoted string, or the parse
    // fails. The optional value set in the option's description is used as written.
    if (from_user && value.starts_with('"')) {
      auto unquoted = Unquote(value);
      if (!unquoted) return Invalid(o, name, unquoted.error());
      value = std::move(*unquoted);
    }
    switch (o.kind) {
      case Group::Kind::kText: *o.s = std::move(value); break;
      case Group::Kind::kInt: {
        auto v = ParseInt32(value);
        if (!v) return Invalid(o, name, v.error());
        *o.i = *v;
        break;
      }
      case Group::Kind::kTextList:
        // The first value given drops the defaults or earlier contents, and later ones append.
        // Defaults a and b with the arguments c and d leave c and d.
        if (!o.user_set) o.list->clear();
        o.list->push_back(std::move(value));
        break;
      case Group::Kind::kCallback: o.callback(value); break;
      case Group::Kind::kSwitch: break;
    }
    o.user_set = true;
    return {};
  }

  // Quotes the reason but not the rejected value itself; for a number, the reason from ParseInt32
  // already contains it.
  static base::Error Invalid(const Option& o, const std::string& name, const base::Error& why) {
    return base::Errorf("invalid argument for flag `%s' (expected %s): %s", name, TypeNameOf(o.kind), why.Text());
  }

  Parser& p_;
  // A view into the caller's arguments, which must stay alive during the parse. Positional
  // arguments are copied.
  std::span<const std::string> rest_;
  std::vector<std::string> positional_;
};

std::expected<std::vector<std::string>, base::Error> Parser::Parse(std::span<const std::string> args) {
  for (auto& g : groups_) {
    for (Option& o : g->options_) {
      // The text must be taken before the default overwrites the target. On a repeated Parse it
      // reflects what the previous one left behind.
      o.preset_text = o.CurrentText();
      o.user_set = false;
      const auto& d = o.spec.defaults;
      // Without a default the target keeps its present value, so a switch set by an earlier Parse
      // stays true.
      if (d.empty()) continue;
      switch (o.kind) {
        case Group::Kind::kText: *o.s = d[0]; break;
        case Group::Kind::kInt: *o.i = *ParseInt32(d[0]); break;  // checked by AddGroup
        // The list is replaced rather than extended, so defaults do not pile up when Parse runs
        // again.
        case Group::Kind::kTextList: *o.list = d; break;
        case Group::Kind::kSwitch:
        case Group::Kind::kCallback: break;
      }
    }
  }
  parsed_ = true;
  return Run(*this, args).All();
}

}  // namespace flags
