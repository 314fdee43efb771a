// CRC-64 speed of each implementation (slicing-by-16 tables, carry-less
// multiplication) and of the one Crc64Update dispatches to, over calls of
// 1 KiB (a typical document), 64 KiB and 16 MiB. Goal: at least 2 GB/s.
//
// Counters:
// Rates are over processor time (std::clock) of this single thread, so a busy
// machine slows them less than wall time would.
//   GB_per_s            checksummed bytes, 10^9 a second
//   baseline_GB_per_s   reading the same bytes in the same calls (a sum of
//                       64-bit words: the memory bound of the work), measured
//                       in the same run, alternating with the checksum
//   ratio               GB_per_s / baseline_GB_per_s
//   goal_ratio          GB_per_s / 2
// The label names the implementation that ran.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <string>

#include "common/archive/crc64.h"

namespace {

using common::archive::Crc64Impl;

constexpr size_t kBufferBytes = 16 << 20;
// Bytes checksummed per timed round, cut into calls of the benchmark's size.
constexpr size_t kRoundBytes = 64 << 20;
constexpr double kGoalGBPerSecond = 2.0;

std::string Data(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Calls fn(pointer, size) over the buffer in pieces until kRoundBytes are done;
// returns the processor seconds it took.
template <class Fn>
double Round(const std::string& data, size_t piece, Fn&& fn) {
  const std::clock_t start = std::clock();
  for (size_t done = 0, at = 0; done < kRoundBytes; done += piece) {
    if (at + piece > data.size()) at = 0;
    fn(data.data() + at, piece);
    at += piece;
  }
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

uint64_t SumWords(const char* p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    sum += w;
  }
  return sum;
}

// dispatched: Crc64Update; otherwise the given implementation directly.
void Run(benchmark::State& state, Crc64Impl impl, bool dispatched) {
  if (!common::archive::Crc64Supported(impl)) {
    state.SkipWithError("this implementation does not run on this processor");
    return;
  }
  const size_t piece = static_cast<size_t>(state.range(0));
  const std::string data = Data(kBufferBytes);
  double crc_seconds = 0;
  double read_seconds = 0;
  uint64_t crc = 0;
  for (auto _ : state) {
    read_seconds += Round(data, piece, [&](const char* p, size_t n) { benchmark::DoNotOptimize(SumWords(p, n)); });
    crc_seconds += Round(data, piece, [&](const char* p, size_t n) {
      crc = dispatched ? common::archive::Crc64Update(crc, p, n) : common::archive::Crc64UpdateWith(impl, crc, p, n);
      benchmark::DoNotOptimize(crc);
    });
  }
  const double bytes = static_cast<double>(kRoundBytes) * static_cast<double>(state.iterations());
  const double rate = bytes / crc_seconds / 1e9;
  const double baseline = bytes / read_seconds / 1e9;
  state.counters["GB_per_s"] = rate;
  state.counters["baseline_GB_per_s"] = baseline;
  state.counters["ratio"] = rate / baseline;
  state.counters["goal_ratio"] = rate / kGoalGBPerSecond;
  const Crc64Impl ran = dispatched ? common::archive::Crc64Chosen() : impl;
  state.SetLabel(ran == Crc64Impl::kClmul ? "clmul" : "table");
}

void BM_Crc64Table(benchmark::State& state) { Run(state, Crc64Impl::kTable, false); }
void BM_Crc64Clmul(benchmark::State& state) { Run(state, Crc64Impl::kClmul, false); }
void BM_Crc64Dispatched(benchmark::State& state) { Run(state, Crc64Impl::kTable, true); }

#define CRC64_SIZES Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->Iterations(5)
BENCHMARK(BM_Crc64Table)->CRC64_SIZES;
BENCHMARK(BM_Crc64Clmul)->CRC64_SIZES;
BENCHMARK(BM_Crc64Dispatched)->CRC64_SIZES;

}  // namespace

BENCHMARK_MAIN();
