// The archive multiplexer alone: four inputs on four threads, each writing
// 1 KiB documents (CRC-64 included) into one multiplexer that writes to a
// discarding output. Goal: at least 1 GB/s of documents.
//
// Counters:
//   GB_per_s            documents through the multiplexer, 10^9 bytes a second
//   baseline_GB_per_s   the same four threads only copying the same documents
//                       into their 16 MiB batch buffers (no checksum, no
//                       multiplexer): the memory bound of the same work,
//                       measured in the same run
//   ratio               GB_per_s / baseline_GB_per_s
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/archive/mux.h"
#include "common/archive/test_layout.h"

namespace {

constexpr int kInputs = 4;
constexpr size_t kDocSize = 1024;
constexpr size_t kBytesPerInput = 64 << 20;

class DiscardingOutput : public base::WriteCloser {
 public:
  base::IoResult Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return {data.size(), {}};
  }
  base::Error Close() override { return {}; }
};

std::vector<std::string> Docs() {
  std::vector<std::string> docs;
  for (int i = 0; i < 1024; ++i) docs.push_back(common::archive::testing::SizedDoc(i, kDocSize));
  return docs;
}

template <class Fn>
double Seconds(Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The four inputs' documents through one multiplexer; false on any failure.
bool MuxOnce(const std::vector<std::string>& docs) {
  auto mux = common::archive::NewMultiplexer(std::make_shared<DiscardingOutput>(), nullptr);
  std::thread loop([&] { mux->Run(); });
  std::vector<std::thread> threads;
  std::vector<int> ok(kInputs, 1);
  std::vector<common::intents::IntentPtr> intents;
  for (int t = 0; t < kInputs; ++t) {
    auto intent = std::make_shared<common::intents::Intent>();
    intent->DB = "bench";
    intent->C = std::to_string(t);
    intents.push_back(intent);
  }
  for (int t = 0; t < kInputs; ++t) {
    threads.emplace_back([&, t] {
      common::archive::MuxIn in(intents[static_cast<size_t>(t)], mux);
      if (in.Open()) ok[static_cast<size_t>(t)] = 0;
      for (size_t done = 0, i = 0; done < kBytesPerInput; done += kDocSize, ++i) {
        if (in.Write(docs[i % docs.size()]).err) ok[static_cast<size_t>(t)] = 0;
      }
      if (in.Close()) ok[static_cast<size_t>(t)] = 0;
    });
  }
  for (auto& th : threads) th.join();
  bool good = mux->Finish().ok();
  loop.join();
  for (int v : ok) good = good && v;
  return good;
}

// The same documents copied into a batch buffer per thread, nothing else.
void CopyOnce(const std::vector<std::string>& docs) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kInputs; ++t) {
    threads.emplace_back([&] {
      std::vector<char> buf;
      buf.reserve(common::archive::muxInBufferSize);
      for (size_t done = 0, i = 0; done < kBytesPerInput; done += kDocSize, ++i) {
        const std::string& d = docs[i % docs.size()];
        if (buf.size() + d.size() > common::archive::muxInBufferSize) {
          benchmark::DoNotOptimize(buf.data());
          buf.clear();
        }
        buf.insert(buf.end(), d.begin(), d.end());
      }
      benchmark::DoNotOptimize(buf.data());
    });
  }
  for (auto& th : threads) th.join();
}

void BM_MuxFourInputsOfOneKiBDocuments(benchmark::State& state) {
  const std::vector<std::string> docs = Docs();
  const double bytes = static_cast<double>(kInputs) * static_cast<double>(kBytesPerInput);
  double mux_seconds = 0, copy_seconds = 0;
  for (auto _ : state) {
    copy_seconds += Seconds([&] { CopyOnce(docs); });
    bool good = true;
    mux_seconds += Seconds([&] { good = MuxOnce(docs); });
    if (!good) state.SkipWithError("the multiplexer failed");
  }
  const double n = static_cast<double>(state.iterations());
  const double mux_rate = bytes * n / mux_seconds / 1e9;
  const double copy_rate = bytes * n / copy_seconds / 1e9;
  state.counters["GB_per_s"] = mux_rate;
  state.counters["baseline_GB_per_s"] = copy_rate;
  state.counters["ratio"] = mux_rate / copy_rate;
}
BENCHMARK(BM_MuxFourInputsOfOneKiBDocuments)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
