// CRC-64 as the XZ format uses it: the ECMA-182 polynomial in reflected form
// (0xC96C5795D7870F42), initial value and final exclusive-or all ones. The
// archive stream's end blocks carry it over each namespace's document bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common::archive {

// Continues a checksum: `crc` is the result of an earlier call (0 to start).
// Uses the fastest implementation this processor runs (chosen once, on the
// first call; safe from any thread).
uint64_t Crc64Update(uint64_t crc, const void* data, size_t size);

// The implementations behind Crc64Update. All give the same results.
enum class Crc64Impl {
  kTable,  // slicing by 16 bytes over lookup tables; runs everywhere
  kClmul,  // carry-less multiplication folding (x86 processors with PCLMULQDQ)
};

// Whether `impl` runs on this processor (kTable always does).
bool Crc64Supported(Crc64Impl impl);

// The implementation Crc64Update uses here: kClmul where supported, else kTable.
Crc64Impl Crc64Chosen();

// Runs one implementation directly, so tests and benchmarks can compare them.
// `impl` must be supported here (see Crc64Supported); otherwise the table
// version runs instead.
uint64_t Crc64UpdateWith(Crc64Impl impl, uint64_t crc, const void* data, size_t size);

// A running checksum fed piece by piece.
class Crc64 {
 public:
  void Update(std::string_view bytes) { sum_ = Crc64Update(sum_, bytes.data(), bytes.size()); }
  uint64_t Sum() const { return sum_; }

 private:
  uint64_t sum_ = 0;
};

}  // namespace common::archive
