// Byte-level codecs the JSON codec and its users need and the standard
// library lacks: strict UTF-8 decoding, standard Base64 with required padding,
// and hexadecimal.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace common::json {

inline constexpr uint32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 sequence at the front of s. Returns the code point and its
// length; an ill-formed sequence (truncated, overlong, a surrogate, above
// U+10FFFF) gives {kRuneError, 1}, so callers replace one byte at a time. An
// empty s gives {kRuneError, 0}.
struct DecodedRune {
  uint32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r; surrogates and values above U+10FFFF
// become U+FFFD.
void AppendUTF8(std::string& out, uint32_t r);

// Whether s is entirely well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// Standard Base64 (RFC 4648 alphabet, "=" fill).
size_t Base64EncodedLen(size_t n);
void AppendBase64(std::string& out, std::string_view bytes);
std::string EncodeBase64(std::string_view bytes);
// Decoding requires the padding: the length must be a multiple of four.
// Errors read "illegal base64 data at input byte N".
std::expected<std::string, base::Error> DecodeBase64(std::string_view text);

// Hexadecimal, two digits per byte.
std::string EncodeHex(std::string_view bytes, bool upper = false);
// Either case. Errors: "odd length hex string" and "invalid byte: U+0067 'g'".
std::expected<std::string, base::Error> DecodeHex(std::string_view text);

}  // namespace common::json
