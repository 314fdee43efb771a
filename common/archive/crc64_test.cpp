#include "common/archive/crc64.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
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

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>(rng() & 0xFF);
  return s;
}

const char* Name(Crc64Impl impl) { return impl == Crc64Impl::kClmul ? "clmul" : "table"; }

// Every test below runs once per implementation, called directly.
class Crc64ImplTest : public testing::TestWithParam<Crc64Impl> {
 protected:
  void SetUp() override {
    if (!Crc64Supported(GetParam())) GTEST_SKIP() << Name(GetParam()) << " does not run on this processor";
  }
  uint64_t Run(uint64_t crc, std::string_view bytes) const {
    return Crc64UpdateWith(GetParam(), crc, bytes.data(), bytes.size());
  }
};

TEST_P(Crc64ImplTest, CheckValueAndEmptyInput) {
  EXPECT_EQ(Run(0, "123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Run(0, ""), 0u);
  EXPECT_EQ(Run(0x1234, ""), 0x1234u) << "an empty update keeps the sum";
}

// Lengths around every block size either implementation uses (8, 16, 64 bytes)
// and offsets across a 16-byte alignment, against the bitwise definition.
TEST_P(Crc64ImplTest, MatchesBitwiseReferenceAtEveryLengthAndAlignment) {
  std::mt19937 rng(22);
  const std::string data = RandomBytes(rng, 600);
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t len = 0; offset + len <= data.size(); len += (len < 200 ? 1 : 7)) {
      std::string_view piece(data.data() + offset, len);
      ASSERT_EQ(Run(0, piece), Reference(piece)) << "offset " << offset << " length " << len;
    }
  }
}

TEST_P(Crc64ImplTest, MatchesBitwiseReferenceOnALargeBuffer) {
  std::mt19937 rng(7);
  const std::string data = RandomBytes(rng, (1 << 20) + 13);
  EXPECT_EQ(Run(0, data), Reference(data));
  // All-ones and all-zero inputs push every table entry and product to its edge.
  for (char fill : {'\0', '\xFF'}) {
    const std::string same(100'003, fill);
    EXPECT_EQ(Run(0, same), Reference(same)) << "fill " << static_cast<int>(static_cast<unsigned char>(fill));
  }
}

// Random lengths, offsets and split points: the implementation under test
// must agree with the table version and with a single update, whichever of
// the two produced the first part of the sum.
TEST_P(Crc64ImplTest, PiecewiseUpdatesAgreeWithOtherImplementation) {
  std::mt19937 rng(2026);
  const std::string data = RandomBytes(rng, 70'000);
  for (int round = 0; round < 400; ++round) {
    const size_t offset = rng() % 32;
    const size_t len = (round % 4 == 0) ? rng() % 200 : rng() % (data.size() - offset);
    const size_t cut = len == 0 ? 0 : rng() % (len + 1);
    std::string_view whole(data.data() + offset, len);
    const uint64_t table = Crc64UpdateWith(Crc64Impl::kTable, 0, whole.data(), whole.size());
    ASSERT_EQ(Run(0, whole), table) << "offset " << offset << " length " << len;
    const uint64_t head = Run(0, whole.substr(0, cut));
    ASSERT_EQ(Run(head, whole.substr(cut)), table) << "length " << len << " cut at " << cut;
    const uint64_t table_head = Crc64UpdateWith(Crc64Impl::kTable, 0, whole.data(), cut);
    ASSERT_EQ(Run(table_head, whole.substr(cut)), table) << "length " << len << " cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(EachImplementation, Crc64ImplTest, testing::Values(Crc64Impl::kTable, Crc64Impl::kClmul),
                         [](const testing::TestParamInfo<Crc64Impl>& info) { return std::string(Name(info.param)); });

TEST(Crc64Test, RunningSumEqualsOneUpdate) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  EXPECT_EQ(Crc64{}.Sum(), 0u);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{64}, size_t{500}, size_t{999}}) {
    Crc64 c;
    c.Update(std::string_view(data).substr(0, cut));
    c.Update(std::string_view(data).substr(cut));
    EXPECT_EQ(c.Sum(), Reference(data)) << "cut at " << cut;
  }
}

TEST(Crc64Test, DispatchTakesCarrylessMultiplicationWhereItRuns) {
  EXPECT_TRUE(Crc64Supported(Crc64Impl::kTable));
  const Crc64Impl expected = Crc64Supported(Crc64Impl::kClmul) ? Crc64Impl::kClmul : Crc64Impl::kTable;
  EXPECT_EQ(Crc64Chosen(), expected) << "chose " << Name(Crc64Chosen());
  EXPECT_EQ(Crc64Update(0, "123456789", 9), 0x995DC9BBDF1939FAULL);
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
// The kernel's view of the processor is an independent witness of the
// processor check.
TEST(Crc64Test, ProcessorCheckAgreesWithTheKernel) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  if (!cpuinfo) GTEST_SKIP() << "no /proc/cpuinfo";
  std::string line;
  bool kernel_says = false;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line);
    for (std::string w; words >> w;) kernel_says = kernel_says || w == "pclmulqdq";
    break;
  }
  EXPECT_EQ(Crc64Supported(Crc64Impl::kClmul), kernel_says);
}
#endif

}  // namespace
}  // namespace common::archive
