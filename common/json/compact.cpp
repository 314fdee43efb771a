#include <string>
#include <string_view>

#include "common/json/scanner.h"

namespace common::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

base::Error compact(std::string& dst, std::string_view src, bool escape) {
  size_t origLen = dst.size();
  scanner scan;
  scan.reset();
  size_t start = 0;
  const size_t n = src.size();
  for (size_t i = 0; i < n; ++i) {
    // Inside a string, bytes that are copied unchanged and leave the state
    // as it is are passed over in a tight loop.
    if (State st = scan.state; st == State::stateInString || st == State::stateInSingleQuotedString) {
      const char quote = st == State::stateInString ? '"' : '\'';
      size_t j = i;
      while (j < n) {
        unsigned char b = static_cast<unsigned char>(src[j]);
        if (b < 0x20 || b == '\\' || b == static_cast<unsigned char>(quote) || b == '<' || b == '>' || b == '&' ||
            b == 0xE2) {
          break;
        }
        ++j;
      }
      scan.bytes += static_cast<int64_t>(j - i);
      i = j;
      if (i == n) break;
    }
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (escape && (c == '<' || c == '>' || c == '&')) {
      dst.append(src.data() + start, i - start);
      dst += "\\u00";
      dst += kHex[c >> 4];
      dst += kHex[c & 15];
      start = i + 1;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (c == 0xE2 && i + 2 < src.size() && static_cast<unsigned char>(src[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(src[i + 2]) & ~1) == 0xA8) {
      dst.append(src.data() + start, i - start);
      dst += "\\u202";
      dst += kHex[src[i + 2] & 15];
      start = i + 3;
    }
    ++scan.bytes;
    int v = scan.step(c);
    if (v >= opSpace) {
      if (v == opError) break;
      // Whitespace, or the first byte after the top-level value: left out.
      if (start <= i) dst.append(src.data() + start, i - start);
      start = i + 1;
    }
  }
  if (scan.eof() == opError) {
    dst.resize(origLen);
    return scan.err;
  }
  if (start < src.size()) dst.append(src.data() + start, src.size() - start);
  return {};
}

}  // namespace common::json
