// CRC-64 as the XZ format uses it: the ECMA-182 polynomial in reflected form
// (0xC96C5795D7870F42), initial value and final exclusive-or all ones. The
// archive stream's end blocks carry it over each namespace's document bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common::archive {

// Continues a checksum: `crc` is the result of an earlier call (0 to start).
uint64_t Crc64Update(uint64_t crc, const void* data, size_t size);

// A running checksum fed piece by piece.
class Crc64 {
 public:
  void Update(std::string_view bytes) { sum_ = Crc64Update(sum_, bytes.data(), bytes.size()); }
  uint64_t Sum() const { return sum_; }

 private:
  uint64_t sum_ = 0;
};

}  // namespace common::archive
