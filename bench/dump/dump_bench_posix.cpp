// Dumps 1 GiB (four collections of 1 KiB documents) from the stand-in server
// into a directory in the page cache (/dev/shm when it exists) and reports:
//   ratio         dump throughput / the loopback socket's raw throughput,
//                 both measured in this run (goal: at least 0.5, stretch 0.8)
//   peak_rss_MiB  the tool's peak resident memory (goal: at most 200)
// The server is filled once by zarvorestore from a generated dump. Extra
// zarvodump arguments may follow "--" on the command line (not --gzip: the
// throughput is counted in uncompressed data files).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/tools/bench_util.h"
#include "platform/net/net.h"
#include "testserver/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDocSize = 1024;
constexpr int64_t kCollections = 4;
constexpr int64_t kDocsPerCollection = (int64_t{1} << 30) / kDocSize / kCollections;
std::vector<std::string> g_extra_args;

fs::path Scratch() {
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return base / ("zarvodump_bench_" + std::to_string(getpid()));
}

int64_t TreeBytes(const fs::path& dir) {
  int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // The documents' bytes (uncompressed data files; metadata aside).
    if (e.is_regular_file() && e.path().extension() == ".bson") total += static_cast<int64_t>(e.file_size());
  }
  return total;
}

void BM_DumpToPageCache(benchmark::State& state) {
  fs::path root = Scratch();
  fs::remove_all(root);
  fs::path source = root / "source";
  bench::Child gen = bench::RunChild({GENDUMP_BINARY, "--out", source.string(), "--dbs", "1", "--collections",
                                      std::to_string(kCollections), "--docs", std::to_string(kDocsPerCollection),
                                      "--doc-size", std::to_string(kDocSize)});
  if (gen.status != 0) {
    state.SkipWithError("the dump generator failed");
    return;
  }
  auto server = testserver::Process::Start();
  if (!server) {
    state.SkipWithError(server.error().Text().c_str());
    return;
  }
  std::string port = std::to_string(server->Port());
  bench::Child fill = bench::RunChild({ZARVORESTORE_BINARY, "--port", port, "--quiet", "--dir=" + source.string()});
  fs::remove_all(source);
  if (fill.status != 0) {
    state.SkipWithError("filling the server failed");
    return;
  }

  fs::path out = root / "out";
  double seconds = 0;
  long peak = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    fs::remove_all(out);
    std::vector<std::string> args = {ZARVODUMP_BINARY, "--port", port, "--quiet", "--out=" + out.string()};
    args.insert(args.end(), g_extra_args.begin(), g_extra_args.end());
    auto start = std::chrono::steady_clock::now();
    bench::Child c = bench::RunChild(args);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (c.status != 0) {
      state.SkipWithError("zarvodump failed");
      return;
    }
    peak = std::max(peak, c.peak_rss_kib);
    bytes = TreeBytes(out);
  }
  fs::remove_all(root);
  double rate = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / seconds;
  // One loopback figure varies by a third from run to run on a shared
  // machine: the median of five.
  std::vector<double> raw;
  for (int i = 0; i < 5; ++i) raw.push_back(bench::LoopbackBytesPerSecond(bytes, 1));
  double raw_rate = bench::Median(raw);
  state.counters["dump_MiB_per_s"] = rate / (1 << 20);
  state.counters["loopback_MiB_per_s"] = raw_rate / (1 << 20);
  state.counters["ratio"] = rate / raw_rate;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_DumpToPageCache)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      for (int k = i + 1; k < argc; ++k) g_extra_args.emplace_back(argv[k]);
      argc = i;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
