#include "base/gzip.h"

#include <gtest/gtest.h>

#include <random>

namespace base {
namespace {

std::string Compress(std::string_view data) {
  StringWriter out;
  GzipWriter gz(out);
  EXPECT_FALSE(gz.Write(data).err);
  EXPECT_FALSE(gz.Close());
  return out.str();
}

std::expected<std::string, Error> Decompress(std::string data) {
  StringReader in(std::move(data));
  GzipReader gz(in);
  return ReadAll(gz);
}

TEST(GzipTest, RoundTripsLargeAndEmptyData) {
  std::mt19937 rng(7);
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (auto& c : big) c = static_cast<char>(rng() % 7);  // compressible but varied
  EXPECT_EQ(Decompress(Compress(big)).value(), big);
  EXPECT_EQ(Decompress(Compress("")).value(), "");
}

TEST(GzipTest, ReadsConcatenatedMembers) {
  EXPECT_EQ(Decompress(Compress("abc") + Compress("def")).value(), "abcdef");
}

TEST(GzipTest, ReportsCutAndDamagedStreams) {
  std::string gz = Compress(std::string(10000, 'x') + "tail");
  auto cut = Decompress(gz.substr(0, gz.size() - 6));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrUnexpectedEOF()));

  auto garbage = Decompress("this is not gzip at all");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Text(), "gzip: invalid header");

  std::string flipped = gz;
  flipped[flipped.size() - 5] ^= 0x55;  // damage the CRC trailer
  EXPECT_FALSE(Decompress(flipped));
}

}  // namespace
}  // namespace base
