// The help writer: a usage header, then each group's options, one per line,
// with the descriptions in one column wrapped to 80 characters.
#include <algorithm>

#include "base/format.h"
#include "platform/flags/flags.h"

namespace flags {
namespace {

constexpr size_t kLineWidth = 80;

// Positions in characters, not bytes, so that a description holding UTF-8 text
// is neither mis-measured nor cut inside a character.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Byte offset of the character at index `chars` (or the end).
size_t ByteOffset(std::string_view s, size_t chars) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == 0) return i;
      --chars;
    }
  }
  return i;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Breaks a text into pieces of at most `width` characters: at the last blank
// that fits, or, in a word longer than the width, after width-1 characters with
// a hyphen.
std::vector<std::string> Wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  text = Trim(text);
  while (CharCount(text) > width) {
    size_t limit = ByteOffset(text, width);
    size_t blank = text.substr(0, limit).rfind(' ');
    if (blank != std::string_view::npos && blank > 0) {
      lines.emplace_back(Trim(text.substr(0, blank)));
      text = Trim(text.substr(blank));
    } else {
      size_t cut = ByteOffset(text, width > 1 ? width - 1 : 1);
      lines.emplace_back(text.substr(0, cut)).append("-");
      text = Trim(text.substr(cut));
    }
  }
  lines.emplace_back(text);
  return lines;
}

bool Printable(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

std::string Shown(std::string_view v) { return Printable(v) ? std::string(v) : base::Quote(v); }

// The text shown in parentheses after the description, or "".
std::string DefaultText(const Group::Option& o, bool parsed) {
  const OptionSpec& sp = o.spec;
  if (sp.default_mask == "-") return {};
  if (!sp.default_mask.empty()) return sp.default_mask;
  if (!sp.defaults.empty()) {
    std::string out;
    for (const auto& d : sp.defaults) {
      if (!out.empty()) out += ", ";
      out += Shown(d);
    }
    return out;
  }
  if (!o.TakesValue()) return {};
  // The value the program preset, not one read from this command line: the
  // help describes the options, whatever else was given beside --help.
  return Shown(parsed ? o.preset_text : o.CurrentText());
}

}  // namespace

std::string Parser::Help() const {
  size_t longest = 0;
  bool any_short = false, any_value_name = false;
  for (const auto& g : groups_) {
    for (const Option& o : g->Options()) {
      longest = std::max(longest, CharCount(o.spec.long_name) + CharCount(o.spec.value_name));
      any_short |= o.spec.short_name != 0;
      any_value_name |= !o.spec.value_name.empty();
    }
  }
  const bool windows = syntax_ == Syntax::kWindows;
  // The POSIX syntax writes long names with two dashes, one more character.
  const size_t column =
      longest + (any_short ? 4 : 2) + (longest > 0 ? (windows ? 4 : 5) : 0) + (any_value_name ? 3 : 0) + 2;
  const size_t width = column < kLineWidth ? kLineWidth - column : 1;

  std::string out = "Usage:\n  ";
  out.append(command_).append("\n");
  for (const auto& g : groups_) {
    if (g->Options().empty()) continue;
    out.append("\n").append(g->Name()).append(":\n");
    for (const Option& o : g->Options()) {
      const OptionSpec& sp = o.spec;
      std::string line = "  ";
      if (sp.short_name) {
        line += windows ? '/' : '-';
        line += sp.short_name;
      } else if (any_short) {
        line += "  ";
      }
      if (!sp.long_name.empty()) {
        if (sp.short_name) line += ", ";
        else if (any_short) line += "  ";
        line.append(windows ? "/" : "--").append(sp.long_name);
      }
      if (o.TakesValue()) line.append(windows ? ":" : "=").append(sp.value_name);
      std::string description = sp.description;
      if (!description.empty()) {
        if (std::string d = DefaultText(o, parsed_); !d.empty()) description.append(" (").append(d).append(")");
        size_t used = CharCount(line);
        line.append(column > used ? column - used : 1, ' ');
        bool first = true;
        for (const auto& piece : Wrap(description, width)) {
          if (!first) line.append("\n").append(column, ' ');
          line += piece;
          first = false;
        }
      }
      out.append(line).append("\n");
    }
  }
  return out;
}

}  // namespace flags
