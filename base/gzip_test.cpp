#include "base/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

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

// Reads in pieces of the given sizes, in turn, until the stream ends.
std::pair<std::string, Error> ReadInPieces(const std::string& gz, const std::vector<size_t>& sizes) {
  StringReader in(gz);
  GzipReader r(in);
  std::string out;
  for (size_t i = 0;; ++i) {
    std::string buf(sizes[i % sizes.size()], '\0');
    IoResult got = r.Read(buf);
    out.append(buf.data(), got.n);
    if (got.err) return {out, got.err};
  }
}

TEST(GzipTest, ShortAndLongReadsMixedGiveEveryByteOnce) {
  // Short reads are served from whole inflated chunks, long ones directly:
  // switching between the two must neither skip nor repeat a byte.
  std::mt19937 rng(11);
  std::string data(2 * 1024 * 1024 + 5, '\0');
  for (auto& c : data) c = static_cast<char>('a' + rng() % 26);
  const std::string gz = Compress(data) + Compress("second member");
  const std::vector<std::vector<size_t>> patterns = {{4, 1020}, {1}, {100000, 3, 65536, 65535}, {1 << 20}};
  for (const auto& sizes : patterns) {
    SCOPED_TRACE(sizes.size() > 1 ? sizes[1] : sizes[0]);
    auto [out, err] = ReadInPieces(gz, sizes);
    EXPECT_TRUE(err.SameAs(ErrEOF())) << err.Text();
    EXPECT_TRUE(out == data + "second member") << out.size();
    // A cut stream still gives what it holds, then says it was cut.
    auto [cut, cut_err] = ReadInPieces(gz.substr(0, gz.size() / 3), sizes);
    EXPECT_TRUE(Is(cut_err, ErrUnexpectedEOF())) << cut_err.Text();
    EXPECT_EQ(cut, data.substr(0, cut.size()));
  }
}

TEST(GzipTest, ReadsConcatenatedMembers) { EXPECT_EQ(Decompress(Compress("abc") + Compress("def")).value(), "abcdef"); }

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
