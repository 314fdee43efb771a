/*
 * Upper-cases UTF-8 text one code point at a time, and tests a path element against a fixed set of
 * device names. For upper-casing, each sequence is decoded, looked up in a constant table of runs
 * and encoded again, while bytes that do not decode are copied through. The device test works on
 * the bytes before the first dot or colon and folds ASCII letters only. Neither path consults the
 * locale or the system.
 */
#include "base/windows_names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace base {
namespace {

// Every step-th code point from first to last maps to itself plus delta.
struct UpperRun {
  uint32_t first;
  uint32_t last;
  uint32_t step;
  int32_t delta;
};

// Must be sorted by first, without overlaps: UpperOf searches by first and looks at one run only.
constexpr UpperRun kUpperRuns[] = {
#include "base/windows_upper.inc"
};

uint32_t UpperOf(uint32_t c) {
  auto it = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), c,
                             [](uint32_t v, const UpperRun& r) { return v < r.first; });
  if (it == std::begin(kUpperRuns)) return c;
  const UpperRun& run = *std::prev(it);
  // The step leaves the code points in between alone: with first 10, last 14, step 2 and delta -1,
  // 12 becomes 11 but 13 stays.
  if (c > run.last || (c - run.first) % run.step != 0) return c;
  return static_cast<uint32_t>(static_cast<int32_t>(c) + run.delta);
}

// The code point that starts s and its length in bytes; 0 when s does not
// start with a valid, shortest-form UTF-8 sequence.
size_t DecodeUtf8(std::string_view s, uint32_t& c) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // Needs a non-empty s; the loop in WindowsUpper ensures that.
  uint8_t b0 = byte(0);
  size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  // The shift drops the length bits of the lead byte. For C3 A9, n is 2, the mask 0x1F leaves 3,
  // and the loop makes (3 << 6) | 0x29 = 0xE9.
  c = n == 1 ? b0 : b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // Indexed by sequence length: C0 AF decodes to 0x2F, below 0x80, so it is refused as overlong.
  static constexpr std::array<uint32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool IsWindowsDeviceName(std::string_view element) {
  std::string_view stem = element.substr(0, element.find_first_of(".:"));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // Every device name starts with three ASCII letters; the superscripts are
  // the only non-ASCII part ("¹" is C2 B9, "²" C2 B2, "³" C2 B3).
  if (stem.size() < 3 || stem.size() > 7) return false;
  std::string upper(stem);
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 6> kNamed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kNamed.begin(), kNamed.end(), upper) != kNamed.end()) return true;
  std::string_view head = std::string_view(upper).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

std::string WindowsUpper(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    uint32_t c = 0;
    size_t n = DecodeUtf8(utf8, c);
    if (n == 0) {
      // Skipping just one byte keeps a valid character that follows a broken sequence.
      out += utf8[0];
      utf8.remove_prefix(1);
      continue;
    }
    AppendUtf8(out, UpperOf(c));
    utf8.remove_prefix(n);
  }
  return out;
}

}  // namespace base
