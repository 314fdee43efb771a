#include "common/archive/crc64.h"

#include <gtest/gtest.h>

#include <string>

namespace common::archive {
namespace {

// Bit-at-a-time reference straight from the definition of the reflected CRC.
uint64_t Reference(std::string_view bytes) {
  uint64_t c = ~uint64_t{0};
  for (unsigned char b : bytes) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xC96C5795D7870F42ULL : c >> 1;
  }
  return ~c;
}

TEST(Crc64Test, CheckValueAndEmptyInput) {
  EXPECT_EQ(Crc64Update(0, "123456789", 9), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64Update(0, "", 0), 0u);
  EXPECT_EQ(Crc64{}.Sum(), 0u);
}

TEST(Crc64Test, MatchesBitwiseReferenceAtEveryLengthAndAlignment) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len = 0; offset + len <= data.size(); len += 1 + len / 8) {
      std::string_view piece(data.data() + offset, len);
      ASSERT_EQ(Crc64Update(0, piece.data(), piece.size()), Reference(piece))
          << "offset " << offset << " length " << len;
    }
  }
}

TEST(Crc64Test, PiecewiseUpdatesEqualOneUpdate) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{500}, size_t{999}}) {
    Crc64 c;
    c.Update(std::string_view(data).substr(0, cut));
    c.Update(std::string_view(data).substr(cut));
    EXPECT_EQ(c.Sum(), Reference(data)) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace common::archive
