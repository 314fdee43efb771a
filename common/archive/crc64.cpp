#include "common/archive/crc64.h"

#include <array>
#include <bit>
#include <cstring>

namespace common::archive {
namespace {

constexpr uint64_t kPoly = 0xC96C5795D7870F42ULL;

// kTable[0] is the classic byte table; kTable[k][b] is the contribution of
// byte b when it stands k bytes ahead, so eight bytes fold in one step.
using Tables = std::array<std::array<uint64_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint64_t b = 0; b < 256; ++b) {
    uint64_t c = b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][b] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr Tables kTable = MakeTables();

}  // namespace

uint64_t Crc64Update(uint64_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t c = ~crc;
  if constexpr (std::endian::native == std::endian::little) {
    while (size >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      c ^= word;
      c = kTable[7][c & 0xFF] ^ kTable[6][(c >> 8) & 0xFF] ^ kTable[5][(c >> 16) & 0xFF] ^
          kTable[4][(c >> 24) & 0xFF] ^ kTable[3][(c >> 32) & 0xFF] ^ kTable[2][(c >> 40) & 0xFF] ^
          kTable[1][(c >> 48) & 0xFF] ^ kTable[0][c >> 56];
      p += 8;
      size -= 8;
    }
  }
  while (size > 0) {
    c = kTable[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    ++p;
    --size;
  }
  return ~c;
}

}  // namespace common::archive
