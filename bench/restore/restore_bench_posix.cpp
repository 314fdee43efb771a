// Restores a generated dump (four collections of 1 KiB documents, 1 GiB by
// default) into the stand-in server, which counts the documents without
// keeping them (--sink), and prints:
//   ratio          median restore throughput of five runs / the median raw
//                  throughput of as many loopback connections as the restore
//                  opens, both measured in this run (goal: at least 0.8, and
//                  at least 0.5 with --busy)
//   peak_rss_MiB   the tool's largest peak resident memory (goal: at most 200)
//   restore_cpu_s, server_cpu_s
//                  median CPU time (user and system) of the tool and of the
//                  stand-in server per restore, beside its median wall time:
//                  which side does the work, and whether either keeps a core
//                  busy for the whole restore
//
//   bench_restore [--busy] [-- extra zarvorestore arguments]
// --busy runs two CPU-bound processes per core beside both measurements.
// ZARVO_BENCH_MIB sets the dump's size (default 1024), ZARVO_BENCH_RUNS the
// number of runs (default 5).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/tools/bench_util.h"
#include "testserver/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDocSize = 1024;
constexpr int64_t kCollections = 4;

int64_t DumpBytes(const fs::path& dir) {
  int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += static_cast<int64_t>(e.file_size());
  }
  return total;
}

// The value of an option among the extra arguments ("--name=v", "--name v",
// or "-j v"), or `fallback`.
int OptionValue(const std::vector<std::string>& args, const std::string& name, const std::string& short_name,
                int fallback) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with(name + "=")) return std::stoi(args[i].substr(name.size() + 1));
    if ((args[i] == name || (!short_name.empty() && args[i] == short_name)) && i + 1 < args.size()) {
      return std::stoi(args[i + 1]);
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  bool busy = false;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--busy") {
      busy = true;
    } else if (a == "--") {
      extra.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr, "usage: bench_restore [--busy] [-- zarvorestore arguments]\n");
      return 2;
    }
  }
  const int64_t mib = bench::EnvInt("ZARVO_BENCH_MIB", 1024);
  const int runs = static_cast<int>(std::max<int64_t>(1, bench::EnvInt("ZARVO_BENCH_RUNS", 5)));
  const int64_t docs_per_collection = mib * (int64_t{1} << 20) / kDocSize / kCollections;

  fs::path dir = fs::temp_directory_path() / ("zarvorestore_bench_dump_" + std::to_string(getpid()));
  bench::Child gen = bench::RunChild({GENDUMP_BINARY, "--out", dir.string(), "--dbs", "1", "--collections",
                                      std::to_string(kCollections), "--docs", std::to_string(docs_per_collection),
                                      "--doc-size", std::to_string(kDocSize)});
  if (gen.status != 0) {
    std::fprintf(stderr, "cannot write the dump\n");
    return 1;
  }
  const int64_t bytes = DumpBytes(dir);
  // The restore's connections that carry documents: one per insertion
  // worker of each collection restored at once.
  const int parallel = std::max(1, OptionValue(extra, "--numParallelCollections", "-j", 4));
  const bool in_order = std::find(extra.begin(), extra.end(), "--maintainInsertionOrder") != extra.end();
  const int workers = in_order ? 1 : std::max(1, OptionValue(extra, "--numInsertionWorkersPerCollection", "", 1));
  const int connections = static_cast<int>(std::min<int64_t>(parallel, kCollections)) * workers;

  auto server = testserver::Process::Start({"--sink"});
  if (!server) {
    std::fprintf(stderr, "cannot start the stand-in server: %s\n", server.error().Text().c_str());
    fs::remove_all(dir);
    return 1;
  }
  std::optional<bench::BusyNeighbours> neighbours;
  if (busy) neighbours.emplace();

  std::vector<double> restore_rates, raw_rates, walls, restore_cpu, server_cpu;
  long peak = 0;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> args = {
        ZARVORESTORE_BINARY,    "--host", "127.0.0.1", "--port", std::to_string(server->Port()), "--quiet",
        "--dir=" + dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const double server_before = bench::ProcessCpuSeconds(server->Pid());
    bench::Child c = bench::RunChild(args);
    server_cpu.push_back(bench::ProcessCpuSeconds(server->Pid()) - server_before);
    if (c.status != 0) {
      std::fprintf(stderr, "zarvorestore failed with status %d\n", c.status);
      fs::remove_all(dir);
      return 1;
    }
    restore_rates.push_back(static_cast<double>(bytes) / c.seconds);
    walls.push_back(c.seconds);
    restore_cpu.push_back(c.cpu_seconds);
    peak = std::max(peak, c.peak_rss_kib);
    // Taken turn about with the restores, so that both see the same machine.
    raw_rates.push_back(bench::LoopbackBytesPerSecond(bytes, connections));
  }
  neighbours.reset();
  fs::remove_all(dir);

  const double restore = bench::Median(restore_rates), raw = bench::Median(raw_rates);
  std::printf("directory restore of %lld MiB (1 KiB documents) into --sink%s, median of %d runs\n",
              static_cast<long long>(bytes >> 20), busy ? " beside two busy processes per core" : "", runs);
  std::printf("restore_MiB_per_s   %.1f\n", restore / (1 << 20));
  std::printf("loopback_MiB_per_s  %.1f  (%d connections)\n", raw / (1 << 20), connections);
  std::printf("ratio               %.2f  (goal: >= %.1f)\n", restore / raw, busy ? 0.5 : 0.8);
  std::printf("peak_rss_MiB        %.1f  (goal: <= 200)\n", static_cast<double>(peak) / 1024.0);
  std::printf("wall_s              %.2f\n", bench::Median(walls));
  std::printf("restore_cpu_s       %.2f\n", bench::Median(restore_cpu));
  std::printf("server_cpu_s        %.2f\n", bench::Median(server_cpu));
  return 0;
}
