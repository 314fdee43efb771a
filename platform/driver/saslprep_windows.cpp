// SASLprep with the system's Unicode normalisation (NFKC from normaliz.dll)
// and the mapping, prohibition and right-to-left tables of RFC 4013 (which
// take them from RFC 3454, appendices B.1, C and D.1).
#include <windows.h>
#include <winnls.h>

#include <cstdint>
#include <vector>

#include "base/format.h"
#include "platform/driver/saslprep.h"

namespace driver {
namespace {

// Both ends are inclusive, so a single code point is written twice, as in {0x00AD, 0x00AD}.
struct Range {
  char32_t lo, hi;
};

bool In(const Range* table, size_t n, char32_t c) {
  // A linear scan that makes no use of order, so a table may be extended anywhere and its ranges
  // may overlap.
  for (size_t i = 0; i < n; ++i) {
    if (c >= table[i].lo && c <= table[i].hi) return true;
  }
  return false;
}

// Takes the length from the array type, so a table that gains or loses rows needs no count kept in
// step. The call inside has three arguments and so goes to the overload above, not back to this
// one.
template <size_t N>
bool In(const Range (&table)[N], char32_t c) {
  return In(table, N, c);
}

// C.1.2: non-ASCII spaces, mapped to U+0020.
constexpr Range kNonAsciiSpace[] = {{0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200B},
                                    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};

// B.1: commonly mapped to nothing.
constexpr Range kMapToNothing[] = {{0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x1806, 0x1806}, {0x180B, 0x180D},
                                   {0x200B, 0x200D}, {0x2060, 0x2060}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}};

// C.1.2, C.2.1, C.2.2, C.3, C.4 (but the per-plane non-characters, tested
// apart), C.5, C.6, C.7, C.8, C.9.
constexpr Range kProhibited[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x0340, 0x0341},   {0x06DD, 0x06DD}, {0x070F, 0x070F},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2063}, {0x206A, 0x206F},
    {0x2FF0, 0x2FFB},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFF},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF}};

// D.1: characters with bidirectional property R or AL.
constexpr Range kRandAL[] = {{0x05BE, 0x05BE}, {0x05C0, 0x05C0}, {0x05C3, 0x05C3}, {0x05D0, 0x05EA}, {0x05F0, 0x05F4},
                             {0x061B, 0x061B}, {0x061F, 0x061F}, {0x0621, 0x063A}, {0x0640, 0x064A}, {0x066D, 0x066F},
                             {0x0671, 0x06D5}, {0x06DD, 0x06DD}, {0x06E5, 0x06E6}, {0x06FA, 0x06FE}, {0x0700, 0x070D},
                             {0x0710, 0x0710}, {0x0712, 0x072C}, {0x0780, 0x07A5}, {0x07B1, 0x07B1}, {0x200F, 0x200F},
                             {0xFB1D, 0xFB1D}, {0xFB1F, 0xFB28}, {0xFB2A, 0xFB36}, {0xFB38, 0xFB3C}, {0xFB3E, 0xFB3E},
                             {0xFB40, 0xFB41}, {0xFB43, 0xFB44}, {0xFB46, 0xFBB1}, {0xFBD3, 0xFD3D}, {0xFD50, 0xFD8F},
                             {0xFD92, 0xFDC7}, {0xFDF0, 0xFDFC}, {0xFE70, 0xFE74}, {0xFE76, 0xFEFC}};

// Meant for text that has already been mapped and normalised: the table also lists the non-ASCII
// spaces, which SaslPrep turns into U+0020 before it asks.
bool Prohibited(char32_t c) {
  // The mask drops the plane and the lowest bit: 0x1FFFE and 0x1FFFF both give 0xFFFE, while
  // 0x1FFFD gives 0xFFFC and goes on to the table.
  if ((c & 0xFFFE) == 0xFFFE) return true;  // U+nFFFE and U+nFFFF of every plane
  return In(kProhibited, c);
}

// A letter, digit or other character of left-to-right text: the rule below
// needs only to tell it from R/AL and from neutral characters, so scripts
// that are plainly left-to-right are named by their blocks.
bool LeftToRight(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  // U+00D7 and U+00F7, the multiplication and division signs, sit among the Latin letters but are
  // neutral.
  if (c >= 0xC0 && c <= 0x2B8 && c != 0xD7 && c != 0xF7) return true;
  if (c >= 0x0370 && c <= 0x058F) return true;  // Greek, Cyrillic, Armenian
  if (c >= 0x0900 && c <= 0x1FFF && !In(kRandAL, c)) return true;
  if (c >= 0x3040 && c <= 0x9FFF) return true;  // kana and CJK
  if (c >= 0xAC00 && c <= 0xD7A3) return true;  // Hangul
  // ASCII digits, spaces and punctuation end up here as neutral, which lets a digit stand inside
  // right-to-left text.
  return false;
}

// Strict decoding: a stray continuation byte, a sequence cut short, an overlong form, a surrogate
// or a value above U+10FFFF fails the whole text, and nothing is replaced or skipped. Empty input
// gives an empty result.
std::expected<std::u32string, base::Error> DecodeUtf8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone fixes the sequence length n. 0 marks a byte that cannot start a
    // sequence: a continuation byte (0x80 to 0xBF) or 0xF8 and above. The test of i + n on the
    // next line must come before the loop that reads s[i + k].
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::unexpected(base::NewError("SASLprep: invalid UTF-8 in input"));
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For C3 A9:
    // 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 is U+00E9.
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k) {
      auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return std::unexpected(base::NewError("SASLprep: invalid UTF-8 in input"));
      c = c << 6 | (t & 0x3F);
    }
    // The smallest code point that needs n bytes, indexed by n. It catches overlong forms: C0 80
    // decodes to 0, below the 0x80 that two bytes must reach, so a NUL cannot be spelt that way.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return std::unexpected(base::NewError("SASLprep: invalid UTF-8 in input"));
    }
    out += c;
    i += n;
  }
  return out;
}

// Relies on the 16-bit wchar_t of Windows and on input from DecodeUtf8, which holds no surrogates
// and nothing above U+10FFFF.
std::wstring ToUtf16(const std::u32string& s) {
  std::wstring out;
  for (char32_t c : s) {
    if (c >= 0x10000) {
      // Leaves 20 bits, split ten and ten over the pair. U+1F600 becomes 0xF600, whose halves 0x3D
      // and 0x200 give D83D DE00.
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

// The inverse of ToUtf16. A surrogate without its partner is kept as it is, and SaslPrep then
// refuses it, since the prohibited table covers 0xD800 to 0xF8FF.
std::u32string FromUtf16(const std::wstring& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = static_cast<uint16_t>(s[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size()) {
      char32_t lo = static_cast<uint16_t>(s[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    out += c;
  }
  return out;
}

std::string ToUtf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The shift binds tighter than the bitwise or, here and in the longer forms: U+00E9 gives
      // 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::expected<std::u32string, base::Error> Nfkc(const std::u32string& s) {
  // An empty text, which mapping can also leave behind, must return here: a length of 0 from the
  // system counts as a failure below.
  if (s.empty()) return s;
  std::wstring in = ToUtf16(s);
  // With no output buffer the call returns only an estimate of the length, so the real conversion
  // may still find the buffer too small. The loop retries with the new estimate, at most four
  // times.
  int n = NormalizeString(NormalizationKC, in.data(), static_cast<int>(in.size()), nullptr, 0);
  for (int attempt = 0; n > 0 && attempt < 4; ++attempt) {
    std::wstring out(static_cast<size_t>(n), L'\0');
    int got = NormalizeString(NormalizationKC, in.data(), static_cast<int>(in.size()), out.data(), n);
    if (got > 0) {
      // The estimate may be too large; without the cut the result would end in NULs, which
      // SaslPrep prohibits.
      out.resize(static_cast<size_t>(got));
      return FromUtf16(out);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    n = -got;  // the system's new estimate
  }
  return std::unexpected(base::NewError("SASLprep: the text could not be normalised"));
}

}  // namespace

// The order matters: spaces and dropped characters are mapped first, then the text is normalised,
// and the prohibition and direction rules judge the normalised text, which is what the caller
// gets.
std::expected<std::string, base::Error> SaslPrep(std::string_view text) {
  auto decoded = DecodeUtf8(text);
  if (!decoded) return std::unexpected(decoded.error());
  std::u32string mapped;
  for (char32_t c : *decoded) {
    // U+200B is in both tables; as spaces are tested first, it becomes a space and is not dropped.
    if (In(kNonAsciiSpace, c)) {
      mapped += U' ';
    } else if (!In(kMapToNothing, c)) {
      mapped += c;
    }
  }
  auto normal = Nfkc(mapped);
  if (!normal) return std::unexpected(normal.error());
  bool any_randal = false, any_l = false;
  for (char32_t c : *normal) {
    if (Prohibited(c)) return std::unexpected(base::NewError("SASLprep: prohibited character in input"));
    any_randal |= In(kRandAL, c);
    any_l |= LeftToRight(c);
  }
  // Text with an R/AL character may hold no left-to-right one and must begin and end with R/AL.
  // U+0627 U+0031 fails on its last character, U+0627 U+0031 U+0628 passes. any_randal comes
  // first, so front() and back() are never called on an empty text.
  if (any_randal && (any_l || !In(kRandAL, normal->front()) || !In(kRandAL, normal->back()))) {
    return std::unexpected(base::NewError("SASLprep: prohibited bidirectional text in input"));
  }
  return ToUtf8(*normal);
}

}  // namespace driver
