// Case-insensitive matching of object keys to record field names. The
// decoder first looks for a field whose name equals the key byte for byte,
// then for the first field whose fold function accepts it. The function is
// chosen once per field name, by the bytes it holds.
#pragma once

#include <string_view>

namespace common::json {

// Compares a field name s with a key t.
using FoldFunc = bool (*)(std::string_view s, std::string_view t);

// Unicode simple case folding: each pair of characters equal or in the same
// case-fold orbit, both texts ending together.
bool equalFoldUnicode(std::string_view s, std::string_view t);
// ASCII name holding k, K, s or S: the key may also hold the Kelvin sign
// (U+212A) for k/K and the long s (U+017F) for s/S.
bool equalFoldRight(std::string_view s, std::string_view t);
// ASCII name without k, K, s, S but with some non-letter byte.
bool asciiEqualFold(std::string_view s, std::string_view t);
// ASCII letters only, none of k, K, s, S.
bool simpleLetterEqualFold(std::string_view s, std::string_view t);

// Chosen once per field name: at compile time for described records.
constexpr FoldFunc foldFunc(std::string_view name) {
  bool nonLetter = false;
  bool special = false;  // k, K, s or S
  for (char ch : name) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b >= 0x80) return equalFoldUnicode;
    unsigned char upper = b & static_cast<unsigned char>(~0x20);
    if (upper < 'A' || upper > 'Z') nonLetter = true;
    else if (upper == 'K' || upper == 'S') special = true;
  }
  if (special) return equalFoldRight;
  if (nonLetter) return asciiEqualFold;
  return simpleLetterEqualFold;
}

}  // namespace common::json
