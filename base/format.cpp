/*
 * Formats text in the style of Go's fmt verbs. FormatImpl copies literal text, parses each
 * directive into a FormatSpec, lets the argument's own callback append its value, and then pads
 * what was appended. The Format functions for each kind of value only append to the output and do
 * not look at the width. Mistakes in a format string do not throw: they show up in the output as
 * markers starting with "%!".
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Decides for Quote which runes appear as they are and which are escaped. It is a short list of
// exclusions rather than a full Unicode table, so unassigned code points pass as printable.
bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0x9f) return false;  // C1 controls
  if (r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  // Matches the last two code points of each plane, such as U+FFFE, U+FFFF and U+1FFFE.
  if ((r & 0xfffe) == 0xfffe) return false;      // non-characters
  return r <= 0x10ffff;
}

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// (0xFFFD, 1) for an invalid byte.
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise become negative.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  uint32_t r;
  // The smallest rune that needs this many bytes. A lower result is an overlong form and is
  // rejected at the end: C0 80 decodes to 0, below 0x80.
  uint32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    need = 1;
    r = b0 & 0x1f;
    min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    need = 2;
    r = b0 & 0x0f;
    min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else return {0xfffd, 1};
  // i + need is the index of the last continuation byte, so a sequence cut off by the end of the
  // string counts as invalid before any byte past the end is read.
  if (i + need >= s.size()) return {0xfffd, 1};
  for (size_t k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return {0xfffd, 1};
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    r = (r << 6) | (b & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {0xfffd, 1};
  return {r, need + 1};
}

// Widens only the text from start onwards, leaving earlier output alone. Width counts runes, so a
// two-byte letter with width 3 gets two fill characters.
void Pad(std::string& out, size_t start, const FormatSpec& spec, bool numeric) {
  if (spec.width < 0) return;
  size_t len = 0;
  for (size_t i = start; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xc0) != 0x80) ++len;  // count runes
  }
  if (len >= static_cast<size_t>(spec.width)) return;
  size_t fill = spec.width - len;
  // Tested first, so '-' wins over '0' and the fill goes on the right as spaces.
  if (spec.minus) {
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    size_t at = start;
    // Zeros go after the sign: "-42" with width 6 becomes "-00042".
    if (at < out.size() && (out[at] == '-' || out[at] == '+' || out[at] == ' ')) ++at;
    out.insert(at, fill, '0');
  } else {
    out.insert(start, fill, ' ');
  }
}

// Renders an argument with a default spec, for a '*' width or precision and for the list of extra
// arguments.
std::string ValueText(const detail::Arg& arg) {
  std::string s;
  arg.format(s, arg.ptr, FormatSpec{});
  return s;
}

void AppendUint(std::string& out, uint64_t v, int base, bool upper) {
  // Enough for the longest case, 64 binary digits.
  char buf[70];
  int n = 0;
  const char* digits = upper ? kUpperHex : kLowerHex;
  // Digits come out lowest first and are reversed below. The body runs at least once, so zero
  // yields "0".
  do {
    buf[n++] = digits[v % base];
    v /= base;
  } while (v);
  while (n) out += buf[--n];
}

// Go's %e/%g style exponent: at least two digits.
void AppendExponent(std::string& out, int exp) {
  out += 'e';
  out += exp < 0 ? '-' : '+';
  // Done after the sign is written, leaving plain digits: -7 ends up as "e-07".
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

}  // namespace

// Encodes one rune as UTF-8. Surrogates and values above 0x10FFFF become U+FFFD first, so the
// bytes added are valid UTF-8: 0xE9 gives C3 A9.
void AppendRune(std::string& out, uint32_t r) {
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    // Tells an invalid byte from a real U+FFFD in the input, which decodes with length 3. The bad
    // byte is kept visible, so 0xFF becomes \xff.
    if (r == 0xfffd && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += "\\x";
      out += kLowerHex[static_cast<unsigned char>(s[i]) >> 4];
      out += kLowerHex[static_cast<unsigned char>(s[i]) & 15];
      ++i;
      continue;
    }
    i += len;
    // The continue statements act on the enclosing for loop, so a rune with a short escape skips
    // the printable test below.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (IsPrintableRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out += kLowerHex[r >> 4];
      out += kLowerHex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 15];
    } else {
      out += "\\U";
      // Eight digits here, so 0x1FFFF becomes \U0001ffff.
      for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 15];
    }
  }
  out += '"';
  return out;
}

// Marks a verb that does not fit the type while still showing the value: %d given the string hi
// yields "%!d(string=hi)".
void FormatBadVerb(std::string& out, const FormatSpec& spec, std::string_view type_name, std::string_view value_text) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += type_name;
  out += '=';
  out += value_text;
  out += ')';
}

void FormatBool(std::string& out, bool v, const FormatSpec& spec) {
  if (spec.verb == 'v' || spec.verb == 't') {
    out += v ? "true" : "false";
  } else {
    FormatBadVerb(out, spec, "bool", v ? "true" : "false");
  }
}

// Writes the sign, then the base prefix, then the digits, in that order; the magnitude is kept
// unsigned so that every base shares one digit routine.
void FormatInt(std::string& out, int64_t v, const FormatSpec& spec, std::string_view type_name) {
  // Negating in unsigned arithmetic avoids the signed overflow that -v would cause for INT64_MIN.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  switch (spec.verb) {
    case 'v':
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b': break;
    // A character takes neither sign nor precision, so it returns before those steps.
    case 'c': AppendRune(out, static_cast<uint32_t>(v)); return;
    default: FormatBadVerb(out, spec, type_name, std::to_string(v)); return;
  }
  if (v < 0) out += '-';
  else if (spec.plus) out += '+';
  else if (spec.space) out += ' ';
  int base = 10;
  if (spec.verb == 'x' || spec.verb == 'X') {
    base = 16;
    if (spec.sharp) out += spec.verb == 'x' ? "0x" : "0X";
  } else if (spec.verb == 'o') {
    base = 8;
    if (spec.sharp) out += '0';
  } else if (spec.verb == 'b') {
    base = 2;
  }
  // Marks where the digits begin, so precision zeros land behind sign and prefix: -42 with %.5d
  // becomes "-00042".
  size_t digits_at = out.size();
  AppendUint(out, mag, base, spec.verb == 'X');
  if (spec.precision >= 0) {
    size_t n = out.size() - digits_at;
    if (static_cast<size_t>(spec.precision) > n) out.insert(digits_at, spec.precision - n, '0');
  }
}

void FormatUint(std::string& out, uint64_t v, const FormatSpec& spec, std::string_view type_name) {
  // Values that fit a signed integer share FormatInt. Larger ones would turn negative in the cast,
  // so the switch below handles them.
  if (v <= static_cast<uint64_t>(INT64_MAX) || spec.verb == 'c') {
    FormatInt(out, static_cast<int64_t>(v), spec, type_name);
    return;
  }
  switch (spec.verb) {
    case 'v':
    case 'd': AppendUint(out, v, 10, false); return;
    case 'x':
      if (spec.sharp) out += "0x";
      AppendUint(out, v, 16, false);
      return;
    case 'X':
      if (spec.sharp) out += "0X";
      AppendUint(out, v, 16, true);
      return;
    case 'o': AppendUint(out, v, 8, false); return;
    case 'b': AppendUint(out, v, 2, false); return;
    default: FormatBadVerb(out, spec, type_name, std::to_string(v));
  }
}

// Asks to_chars for the fewest digits that read back as the same value, then lays them out itself
// as plain or exponent notation.
std::string FormatFloatShortest(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  // sci is [-]d[.ddd]e[+-]xx
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // The power of ten of the first digit: 12.5 arrives as 1.25e+01, giving digits "125" and exp 1.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  // So 123456 stays plain while 1000000 becomes "1e+06", and 0.0001 stays plain while 0.00001
  // becomes "1e-05".
  if (exp < -4 || exp >= 6) {  // Go's %v: shortest digits, %e beyond this range
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    AppendExponent(out, exp);
  } else if (exp < 0) {
    out += "0.";
    // 0.0025 has digits "25" and exp -3, so two zeros go in between.
    out.append(-exp - 1, '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    // The value is whole: 1200 has digits "12" and exp 3, so two zeros are added.
    out.append(exp + 1 - digits.size(), '0');
  } else {
    // exp + 1 digits stand before the point: "125" with exp 1 splits into "12" and "5".
    out += digits.substr(0, exp + 1);
    out += '.';
    out += digits.substr(exp + 1);
  }
  return out;
}

void FormatFloat(std::string& out, double v, const FormatSpec& spec, int bits) {
  char verb = spec.verb;
  if (verb != 'v' && verb != 'g' && verb != 'G' && verb != 'e' && verb != 'E' && verb != 'f' && verb != 'F') {
    FormatBadVerb(out, spec, bits == 32 ? "float32" : "float64", FormatFloatShortest(v, bits));
    return;
  }
  if (std::isnan(v)) {
    out += spec.plus ? "+NaN" : "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? (spec.plus || verb == 'v' ? "+Inf" : "Inf") : "-Inf";
    return;
  }
  size_t start = out.size();
  // Without a precision the general verbs use the shortest form, while e and f fall back to six
  // decimals, so 1.5 with %f gives "1.500000".
  if ((verb == 'v' || verb == 'g' || verb == 'G') && spec.precision < 0) {
    std::string s = FormatFloatShortest(v, bits);
    out += s;
  } else {
    int prec = spec.precision < 0 ? 6 : spec.precision;
    std::chars_format fmt = verb == 'e' || verb == 'E'   ? std::chars_format::scientific
                            : verb == 'f' || verb == 'F' ? std::chars_format::fixed
                                                         : std::chars_format::general;
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, fmt, prec);
    out.append(buf, r.ptr);
    // to_chars writes a lower-case exponent. The scan begins at start so that earlier output keeps
    // its letters.
    if (verb == 'E' || verb == 'G') {
      for (size_t i = start; i < out.size(); ++i) {
        if (out[i] == 'e') out[i] = 'E';
      }
    }
  }
  // The conversions above write a minus but no plus, so a requested sign is put in front
  // afterwards.
  if (spec.plus && out[start] != '-') out.insert(start, 1, '+');
  else if (spec.space && out[start] != '-') out.insert(start, 1, ' ');
}

void FormatString(std::string& out, std::string_view v, const FormatSpec& spec) {
  switch (spec.verb) {
    case 'v':
      if (spec.sharp) {
        out += Quote(v);
        return;
      }
      [[fallthrough]];
    case 's':
      if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < v.size()) {
        v = v.substr(0, spec.precision);
      }
      out += v;
      return;
    case 'q': out += Quote(v); return;
    case 'x':
    case 'X': {
      const char* digits = spec.verb == 'x' ? kLowerHex : kUpperHex;
      for (size_t i = 0; i < v.size(); ++i) {
        // The space flag separates the bytes: "hi" gives "68 69" instead of "6869".
        if (spec.space && i) out += ' ';
        auto b = static_cast<unsigned char>(v[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
      }
      return;
    }
    default: FormatBadVerb(out, spec, "string", v);
  }
}

// Prints an error as its text, or "<nil>" for an empty one whatever the verb.
void FormatError(std::string& out, const Error& e, const FormatSpec& spec) {
  if (!e) {
    out += "<nil>";
    return;
  }
  FormatSpec s = spec;
  // Without this, %#v would reach the quoting branch of FormatString.
  if (s.verb == 'v' && s.sharp) s.sharp = false;
  FormatString(out, e.Text(), s);
}

namespace detail {

// Two cursors drive the loop: i walks the format and next walks the arguments. Each pass handles
// the literal text up to a '%' and then one directive, in the order flags, width, precision, verb.
void FormatImpl(std::string& out, std::string_view format, std::span<const Arg> args) {
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FormatSpec spec;
    // Flags may come in any order or repeat. A leading 0 is taken here, so in %05d the 0 is a flag
    // and the 5 is the width.
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == ' ') spec.space = true;
      else if (c == '0') spec.zero = true;
      else break;
    }
    // Reads digits or a '*', advancing the shared cursors. With neither present it leaves the
    // target as it was.
    auto read_number = [&](int& into) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (next < args.size()) {
          // A '*' takes its argument before the value does: %*d with 5 and 42 gives 42 in width 5.
          // Going through text works for any integer type, and text that is no number counts as 0.
          std::string s = ValueText(args[next++]);
          into = std::atoi(s.c_str());
        }
        return;
      }
      bool any = false;
      int n = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = n * 10 + (format[i] - '0');
        any = true;
        ++i;
      }
      if (any) into = n;
    };
    read_number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, so %.f prints no decimals.
      spec.precision = 0;
      read_number(spec.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // Handled before the argument check, because %% uses up no argument.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      // The marker replaces just this directive, and the text after it is still formatted.
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    // Remembered so that Pad measures this value alone.
    size_t start = out.size();
    if (spec.verb == 'T') {
      out += arg.type_name();
    } else {
      arg.format(out, arg.ptr, spec);
    }
    bool numeric = spec.verb == 'd' || spec.verb == 'f' || spec.verb == 'e' || spec.verb == 'g' || spec.verb == 'x' ||
                   spec.verb == 'X' || spec.verb == 'o' || spec.verb == 'b' || spec.verb == 'F' || spec.verb == 'E' ||
                   spec.verb == 'G';
    Pad(out, start, spec, numeric);
  }
  // next stands at the first argument that no directive used; the leftovers are listed with type
  // and value.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name();
      out += '=';
      out += ValueText(args[k]);
    }
    out += ')';
  }
}

}  // namespace detail
}  // namespace base
