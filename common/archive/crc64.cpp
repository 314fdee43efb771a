#include "common/archive/crc64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define CRC64_HAVE_CLMUL 1
#else
#define CRC64_HAVE_CLMUL 0
#endif

namespace common::archive {
namespace {

constexpr uint64_t kPoly = 0xC96C5795D7870F42ULL;

// Both implementations work on the raw register: the caller inverts on the way
// in and out, so a raw value with zero start is the message times x^64 mod P.

// kTable[0] is the classic byte table; kTable[k][b] is the contribution of
// byte b when k more bytes follow it, so sixteen bytes fold in one step.
using Tables = std::array<std::array<uint64_t, 256>, 16>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint64_t b = 0; b < 256; ++b) {
    uint64_t c = b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][b] = c;
  }
  for (size_t k = 1; k < t.size(); ++k) {
    for (size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr Tables kTable = MakeTables();

uint64_t TableRaw(uint64_t c, const unsigned char* p, size_t size) {
  if constexpr (std::endian::native == std::endian::little) {
    while (size >= 16) {
      uint64_t a;
      uint64_t b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      a ^= c;
      // Indexing through 32-bit halves keeps 32-bit builds from shifting
      // 64-bit values.
      const auto a0 = static_cast<uint32_t>(a);
      const auto a1 = static_cast<uint32_t>(a >> 32);
      const auto b0 = static_cast<uint32_t>(b);
      const auto b1 = static_cast<uint32_t>(b >> 32);
      c = kTable[15][a0 & 0xFF] ^ kTable[14][(a0 >> 8) & 0xFF] ^ kTable[13][(a0 >> 16) & 0xFF] ^ kTable[12][a0 >> 24] ^
          kTable[11][a1 & 0xFF] ^ kTable[10][(a1 >> 8) & 0xFF] ^ kTable[9][(a1 >> 16) & 0xFF] ^ kTable[8][a1 >> 24] ^
          kTable[7][b0 & 0xFF] ^ kTable[6][(b0 >> 8) & 0xFF] ^ kTable[5][(b0 >> 16) & 0xFF] ^ kTable[4][b0 >> 24] ^
          kTable[3][b1 & 0xFF] ^ kTable[2][(b1 >> 8) & 0xFF] ^ kTable[1][(b1 >> 16) & 0xFF] ^ kTable[0][b1 >> 24];
      p += 16;
      size -= 16;
    }
  }
  while (size > 0) {
    c = kTable[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    ++p;
    --size;
  }
  return c;
}

#if CRC64_HAVE_CLMUL

// x^n mod P in the reflected representation (bit i stands for x^(63-i)).
constexpr uint64_t XPowModP(int n) {
  uint64_t v = uint64_t{1} << 63;
  for (int i = 0; i < n; ++i) v = (v & 1) ? (v >> 1) ^ kPoly : v >> 1;
  return v;
}

// A 16-byte block loaded little-endian holds 128 message bits, the first in
// bit 0, which stands for the highest power. Moving a block d bits further
// multiplies its first half by x^(d+64) and its second half by x^d; a
// reflected carry-less product carries one extra factor x, so the constants
// are x^(d+63) and x^(d-1), reduced mod P. The low lane multiplies the first
// half, the high lane the second.
constexpr uint64_t kFold512First = XPowModP(512 + 63);
constexpr uint64_t kFold512Second = XPowModP(512 - 1);
constexpr uint64_t kFold128First = XPowModP(128 + 63);
constexpr uint64_t kFold128Second = XPowModP(128 - 1);

// Small inputs cost less through the tables than setting up the folding.
constexpr size_t kClmulMinSize = 64;

#define CRC64_CLMUL_TARGET __attribute__((target("sse2,pclmul")))

CRC64_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

CRC64_CLMUL_TARGET inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

CRC64_CLMUL_TARGET uint64_t ClmulRaw(uint64_t c, const unsigned char* p, size_t size) {
  if (size < kClmulMinSize) return TableRaw(c, p, size);
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Second), static_cast<long long>(kFold512First));
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Second), static_cast<long long>(kFold128First));
  // The register so far is folded into the first eight message bytes.
  __m128i x0 = _mm_xor_si128(Load(p), _mm_set_epi64x(0, static_cast<long long>(c)));
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  p += 64;
  size -= 64;
  // Four independent lanes keep the multiplier busy while each product lands.
  while (size >= 64) {
    x0 = _mm_xor_si128(Fold(x0, k512), Load(p));
    x1 = _mm_xor_si128(Fold(x1, k512), Load(p + 16));
    x2 = _mm_xor_si128(Fold(x2, k512), Load(p + 32));
    x3 = _mm_xor_si128(Fold(x3, k512), Load(p + 48));
    p += 64;
    size -= 64;
  }
  x1 = _mm_xor_si128(Fold(x0, k128), x1);
  x2 = _mm_xor_si128(Fold(x1, k128), x2);
  x3 = _mm_xor_si128(Fold(x2, k128), x3);
  while (size >= 16) {
    x3 = _mm_xor_si128(Fold(x3, k128), Load(p));
    p += 16;
    size -= 16;
  }
  // What is left is a 16-byte message whose checksum (from a zero register) the
  // tables finish, followed by the tail.
  unsigned char last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x3);
  return TableRaw(TableRaw(0, last, sizeof last), p, size);
}

bool CpuHasClmul() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_PCLMUL) != 0 && (edx & bit_SSE2) != 0;
}

#endif  // CRC64_HAVE_CLMUL

}  // namespace

bool Crc64Supported(Crc64Impl impl) {
  switch (impl) {
    case Crc64Impl::kTable: return true;
    case Crc64Impl::kClmul: {
#if CRC64_HAVE_CLMUL
      static const bool supported = CpuHasClmul();
      return supported;
#else
      return false;
#endif
    }
  }
  return false;
}

Crc64Impl Crc64Chosen() {
  static const Crc64Impl chosen = Crc64Supported(Crc64Impl::kClmul) ? Crc64Impl::kClmul : Crc64Impl::kTable;
  return chosen;
}

uint64_t Crc64UpdateWith(Crc64Impl impl, uint64_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
#if CRC64_HAVE_CLMUL
  if (impl == Crc64Impl::kClmul && Crc64Supported(Crc64Impl::kClmul)) return ~ClmulRaw(~crc, p, size);
#else
  (void)impl;
#endif
  return ~TableRaw(~crc, p, size);
}

uint64_t Crc64Update(uint64_t crc, const void* data, size_t size) {
  return Crc64UpdateWith(Crc64Chosen(), crc, data, size);
}

}  // namespace common::archive
