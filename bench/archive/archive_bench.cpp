// Checksum speed of the archive's CRC-64, against two baselines measured in
// the same run: reading the same bytes (a plain sum of 64-bit words, the
// memory bound) and the one-byte-per-step table form. The goal is at least
// 1 GB/s; the "bytes_per_second" column shows it. (The demultiplexer has its
// own benchmark, demux_bench.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/archive/crc64.h"

namespace {

std::string Data(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::array<uint64_t, 256> ByteTable() {
  std::array<uint64_t, 256> t{};
  for (uint64_t b = 0; b < 256; ++b) {
    uint64_t c = b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xC96C5795D7870F42ULL : c >> 1;
    t[b] = c;
  }
  return t;
}

void BM_Crc64(benchmark::State& state) {
  const std::string data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::archive::Crc64Update(0, data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc64)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_BaselineByteTable(benchmark::State& state) {
  const std::string data = Data(static_cast<size_t>(state.range(0)));
  static const auto table = ByteTable();
  for (auto _ : state) {
    uint64_t c = ~uint64_t{0};
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    benchmark::DoNotOptimize(~c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BaselineByteTable)->Arg(1 << 20);

void BM_BaselineMemoryRead(benchmark::State& state) {
  const std::string data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, data.data() + i, 8);
      sum += w;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BaselineMemoryRead)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
