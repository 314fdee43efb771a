/*
 * Converts between bytes and text: UTF-8 code points, Base64 and hexadecimal. DecodeRune holds the
 * UTF-8 rules, and ValidUTF8 walks a string by the sizes it returns. The Base64 encoder and
 * decoder share one alphabet, from which the reverse table is built at compile time, so the two
 * directions cannot drift apart. Failed Base64 and hex decoding returns an error, never the part
 * already decoded.
 */
#include "common/json/text.h"

#include <array>

#include "base/format.h"

namespace common::json {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The second byte's range depends on the first (no overlongs, no
  // surrogates, nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  size_t n;
  uint32_t r;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    // These four limits cut off forms that have the right bit pattern but are not allowed. For
    // example, E0 80 AF would spell U+002F in three bytes, and F4 90 80 80 would be U+110000.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // Must come before the reads below, which index up to n - 1 without a check of their own.
  if (s.size() < n) return {kRuneError, 1};
  if (b(1) < lo || b(1) > hi) return {kRuneError, 1};
  r = (r << 6) | (b(1) & 0x3F);
  // Only the second byte has a narrowed range; later ones need just the 10xxxxxx pattern. E2 82 AC
  // builds up as 0x2, then 0x82, then 0x20AC.
  for (size_t i = 2; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n};
}

void AppendUTF8(std::string& out, uint32_t r) {
  // Replaced before the length is chosen, so U+D800 comes out as the three bytes EF BF BD. The
  // limits below then pick the shortest form, the only one DecodeRune accepts: U+00E9 becomes C3
  // A9.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // The size tells a failure from a genuine U+FFFD in the text, which has the same rune but is
    // three bytes long. Size 0 cannot occur here because i is below s.size(), so the loop always
    // advances.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or -1 if it is outside the alphabet. '=' is also -1, so padding
// has to be recognised before the lookup.
constexpr auto kBase64Index = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
  return t;
}();

base::Error invalidHexByte(unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "invalid byte: U+00";
  text += kDigits[c >> 4];
  text += kDigits[c & 15];
  text += " '";
  base::AppendRune(text, c);
  text += '\'';
  return base::NewError(std::move(text));
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters, and 0 gives 0.
// AppendBase64 fills exactly this many.
size_t Base64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

void AppendBase64(std::string& out, std::string_view bytes) {
  size_t start = out.size();
  out.resize(start + Base64EncodedLen(bytes.size()));
  // Taken after the resize, which may move the buffer. For the same reason bytes must not be a
  // view into out.
  char* p = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = kBase64[(v >> 6) & 63];
    *p++ = kBase64[v & 63];
  }
  if (size_t rest = n - i; rest > 0) {
    // Missing bytes count as zero bits. A lone 0x01 gives v = 0x010000, whose top two groups are 0
    // and 16, hence "AQ==".
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

std::expected<std::string, base::Error> DecodeBase64(std::string_view text) {
  auto bad = [](size_t at) {
    return std::unexpected(base::NewError(base::Sprintf("illegal base64 data at input byte %d", at)));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  for (; i < text.size(); i += 4) {
    if (text.size() - i < 4) {
      // A short final quantum: the first byte that cannot be completed.
      for (size_t j = i; j < text.size(); ++j) {
        if (kBase64Index[static_cast<unsigned char>(text[j])] < 0 && text[j] != '=') return bad(j);
      }
      // All bytes present are acceptable, so the error points just past the end: "AQ=" reports 3.
      return bad(text.size());
    }
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // A group needs two symbols to make one byte, so '=' in the first two places falls through
      // to the table and fails there: "A===" reports 1.
      if (c == '=' && k >= 2) {
        // Padding only at the very end: "x=" needs a following "=", "xx==" or "xxx=".
        if (i + 4 != text.size()) return bad(i + k);
        if (k == 2 && text[i + 3] != '=') return bad(i + 3);
        // The break leaves v[k] and later entries unset; the pad tests below keep them from being
        // read.
        pad = 4 - k;
        break;
      }
      v[k] = kBase64Index[c];
      if (v[k] < 0) return bad(i + k);
    }
    // Packs the symbols into 24 bits. "AQI=" gives 0, 16, 8, so w = 0x010200 and the output is 01
    // 02.
    uint32_t w = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12);
    if (pad < 2) w |= static_cast<uint32_t>(v[2]) << 6;
    if (pad < 1) w |= static_cast<uint32_t>(v[3]);
    out += static_cast<char>(w >> 16);
    if (pad < 2) out += static_cast<char>((w >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(w & 0xFF);
  }
  return out;
}

std::string EncodeHex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::expected<std::string, base::Error> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap around for empty text.
  for (; i + 1 < text.size(); i += 2) {
    int hi = hexValue(static_cast<unsigned char>(text[i]));
    int lo = hexValue(static_cast<unsigned char>(text[i + 1]));
    // Tests the first digit of the pair first, so the error names the leftmost bad byte.
    if (hi < 0 || lo < 0) return std::unexpected(invalidHexByte(hi < 0 ? text[i] : text[i + 1]));
    out += static_cast<char>(hi << 4 | lo);
  }
  // One character is left over. A bad character takes precedence over the odd length: "abz"
  // complains about 'z', "abc" about the length.
  if (i < text.size()) {
    if (hexValue(static_cast<unsigned char>(text[i])) < 0) return std::unexpected(invalidHexByte(text[i]));
    return std::unexpected(base::NewError("odd length hex string"));
  }
  return out;
}

}  // namespace common::json
