// The dump's peak memory by the number of parallel collections: the stand-in
// server holds 64 collections of 1 KiB documents (16 MiB each by default, so
// every copy fills whole batches), and zarvodump copies all of them at -j 1,
// 4, 16 and 64, into a folder, into an archive and into a gzip archive (the
// folder under /dev/shm when it exists, the archives to /dev/null). Printed
// per run:
//   peak_rss_MiB  the tool's peak resident memory (goals: at most 200 at
//                 -j 4; -j 16 well inside a 32-bit process's 2 GiB)
// Options: --mib-per-collection N (default 16) before the benchmark's own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/tools/bench_util.h"
#include "testserver/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCollections = 64;
constexpr int64_t kDocSize = 1024;
int64_t g_mib_per_collection = 16;

fs::path Scratch() {
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return base / ("zarvodump_memory_bench_" + std::to_string(getpid()));
}

// One server for every run, filled once by zarvorestore from a generated dump.
struct Source {
  std::optional<testserver::Process> server;
  std::string error;
};
Source& Filled() {
  static Source s = [] {
    Source out;
    fs::path dir = Scratch() / "source";
    fs::remove_all(dir);
    int64_t docs = g_mib_per_collection * (int64_t{1} << 20) / kDocSize;
    bench::Child gen = bench::RunChild({GENDUMP_BINARY, "--out", dir.string(), "--dbs", "1", "--collections",
                                        std::to_string(kCollections), "--docs", std::to_string(docs), "--doc-size",
                                        std::to_string(kDocSize)});
    if (gen.status != 0) {
      out.error = "the dump generator failed";
      return out;
    }
    auto server = testserver::Process::Start();
    if (!server) {
      out.error = server.error().Text();
      return out;
    }
    bench::Child fill = bench::RunChild(
        {ZARVORESTORE_BINARY, "--port", std::to_string(server->Port()), "--quiet", "--dir=" + dir.string()});
    fs::remove_all(dir);
    if (fill.status != 0) {
      out.error = "filling the server failed";
      return out;
    }
    out.server.emplace(std::move(*server));
    return out;
  }();
  return s;
}

enum Output { kFolder, kArchive, kGzipArchive };

void BM_DumpPeakMemory(benchmark::State& state) {
  Source& source = Filled();
  if (!source.server) {
    state.SkipWithError(source.error.c_str());
    return;
  }
  const int jobs = static_cast<int>(state.range(0));
  const auto output = static_cast<Output>(state.range(1));
  fs::path out = Scratch() / "out";
  long peak = 0;
  for (auto _ : state) {
    fs::remove_all(out);
    std::vector<std::string> args = {ZARVODUMP_BINARY, "--port", std::to_string(source.server->Port()),
                                     "--quiet",        "-j",     std::to_string(jobs)};
    if (output == kFolder) args.push_back("--out=" + out.string());
    else args.push_back("--archive=/dev/null");
    if (output == kGzipArchive) args.push_back("--gzip");
    bench::Child c = bench::RunChild(args);
    if (c.status != 0) {
      state.SkipWithError("zarvodump failed");
      return;
    }
    peak = std::max(peak, c.peak_rss_kib);
  }
  fs::remove_all(out);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.SetLabel(output == kFolder ? "folder" : output == kArchive ? "archive" : "archive, gzip");
}
BENCHMARK(BM_DumpPeakMemory)
    ->ArgNames({"j", "output"})
    ->ArgsProduct({{1, 4, 16, 64}, {kFolder, kArchive, kGzipArchive}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mib-per-collection") {
      g_mib_per_collection = std::max(1L, std::atol(argv[i + 1]));
      for (int k = i; k + 2 <= argc; ++k) argv[k] = argv[k + 2];
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(Scratch());
  return 0;
}
