// The archive's documents built byte by byte for tests of the writing side,
// without the record encoder under test: a BSON document is its little-endian
// total length, its elements and a zero byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/archive/crc64.h"

namespace common::archive::testing {

inline std::string Le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

inline std::string Le64(int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i)
    s[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

inline std::string Key(char type, std::string_view key) {
  std::string s(1, type);
  s.append(key);
  s.push_back('\0');
  return s;
}
inline std::string StrElem(std::string_view key, std::string_view v) {
  return Key('\x02', key) + Le32(static_cast<int32_t>(v.size() + 1)) + std::string(v) + '\0';
}
inline std::string Int32Elem(std::string_view key, int32_t v) { return Key('\x10', key) + Le32(v); }
inline std::string BoolElem(std::string_view key, bool v) { return Key('\x08', key) + (v ? '\x01' : '\x00'); }
inline std::string Int64Elem(std::string_view key, int64_t v) { return Key('\x12', key) + Le64(v); }

inline std::string DocOf(const std::string& elements) {
  return Le32(static_cast<int32_t>(elements.size() + 5)) + elements + '\0';
}

inline const std::string kMagicBytes("\x6D\xE2\x99\x81", 4);
inline const std::string kTerminator("\xFF\xFF\xFF\xFF", 4);

// {db, collection}: the header of a data block.
inline std::string DataHeaderBytes(std::string_view db, std::string_view coll) {
  return DocOf(StrElem("db", db) + StrElem("collection", coll));
}

// {db, collection, EOF: true[, CRC]}: the header of an end block; "CRC" is
// left out when the checksum is 0.
inline std::string EndHeaderBytes(std::string_view db, std::string_view coll, uint64_t crc) {
  std::string e = StrElem("db", db) + StrElem("collection", coll) + BoolElem("EOF", true);
  if (crc != 0) e += Int64Elem("CRC", static_cast<int64_t>(crc));
  return DocOf(e);
}

// A document {_id: id, pad: "xx..."} of exactly `size` bytes (at least 30).
inline std::string SizedDoc(int32_t id, size_t size) {
  const size_t fixed = 4 + Int32Elem("_id", 0).size() + StrElem("pad", "").size() + 1;
  return DocOf(Int32Elem("_id", id) + StrElem("pad", std::string(size - fixed, static_cast<char>('a' + id % 26))));
}

inline uint64_t CrcOf(std::string_view bytes) { return Crc64Update(0, bytes.data(), bytes.size()); }

}  // namespace common::archive::testing
