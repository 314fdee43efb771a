// The stand-in server's view of BSON bytes: decoding into and encoding from the
// shared value model, and a cheap walk over a raw document's top-level elements
// for the insert path, which keeps documents as their bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/bson/value.h"

namespace testserver {

// Decodes one whole document (the bytes must be exactly one document).
std::expected<bson::D, std::string> Decode(std::string_view raw);
std::string Encode(const bson::D& doc);
void AppendEncoded(std::string& out, const bson::D& doc);

// A document value of any form (D, M, RawDoc, Extension) as an ordered
// document; anything else gives an empty one.
bson::D ToD(const bson::Value& v);

struct RawElem {
  bson::Kind kind;
  std::string_view key;
  std::string_view value;  // the value's bytes
};

// Walks the top-level elements of a document whose length prefix has been
// checked to match raw.size(); stops early when fn returns false. Returns false
// when the bytes are not a well-formed document.
bool WalkRaw(std::string_view raw, const std::function<bool(const RawElem&)>& fn);

// Checks the framing of a raw document (length, terminator, element bounds)
// without building anything.
bool ValidRaw(std::string_view raw);

// Decodes one element value of the given kind from its bytes.
std::expected<bson::Value, std::string> DecodeValue(bson::Kind kind, std::string_view bytes);

// Little-endian helpers.
inline int32_t ReadI32(const char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(p[0])) |
                              static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24);
}
inline int64_t ReadI64(const char* p) {
  return static_cast<int64_t>(static_cast<uint32_t>(ReadI32(p)) |
                              static_cast<uint64_t>(static_cast<uint32_t>(ReadI32(p + 4))) << 32);
}
inline void PutI32(std::string& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  char b[4] = {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16), static_cast<char>(u >> 24)};
  out.append(b, 4);
}
inline void PutI64(std::string& out, int64_t v) {
  PutI32(out, static_cast<int32_t>(static_cast<uint64_t>(v)));
  PutI32(out, static_cast<int32_t>(static_cast<uint64_t>(v) >> 32));
}
inline void SetI32(std::string& out, size_t at, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  out[at] = static_cast<char>(u);
  out[at + 1] = static_cast<char>(u >> 8);
  out[at + 2] = static_cast<char>(u >> 16);
  out[at + 3] = static_cast<char>(u >> 24);
}

}  // namespace testserver
