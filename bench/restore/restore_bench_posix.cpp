// Restores a generated dump (four collections of 1 KiB documents, 1 GiB by
// default) into the stand-in server, which counts the documents without
// keeping them (--sink), and prints, for the restore and for its floor (the
// same files read and written to as many loopback connections as the
// restore sends documents on, by bench_floor), taken turn about:
//   MiB/s, CPU s/GiB  medians of the runs (CPU: user and system time)
//   ratio          the restore's throughput / the floor's, run by run (goal:
//                  at least 0.7, and 0.4 with --busy beside the same busy
//                  processes)
//   cpu_ratio      the restore's CPU per GiB / the floor's
//   peak_rss_MiB   the tool's largest peak resident memory (goal: at most 200)
//   restore_cpu_s, server_cpu_s
//                  median CPU time (user and system) of the tool and of the
//                  stand-in server per restore, beside its median wall time:
//                  which side does the work, and whether either keeps a core
//                  busy for the whole restore
//
//   bench_restore [--busy] [--collections=N] [-- extra zarvorestore arguments]
// --busy runs two CPU-bound processes per core beside both measurements;
// --collections spreads the same bytes over N collections (default 4; the
// goal with 64: at most 1.5 times the CPU per GiB of 4). ZARVO_BENCH_MIB sets
// the dump's size (default 1024), ZARVO_BENCH_RUNS the number of runs
// (default 5).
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

// The data files of the dump, in the order the restore takes them (largest
// first; all equal here).
std::vector<std::string> DataFiles(const fs::path& dir, int64_t* bytes) {
  std::vector<std::string> files;
  *bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".bson") {
      files.push_back(e.path().string());
      *bytes += static_cast<int64_t>(e.file_size());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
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
  int64_t collections = 4;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--busy") {
      busy = true;
    } else if (a.starts_with("--collections=")) {
      collections = std::max<int64_t>(1, std::atoll(a.c_str() + 14));
    } else if (a == "--") {
      extra.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr, "usage: bench_restore [--busy] [--collections=N] [-- zarvorestore arguments]\n");
      return 2;
    }
  }
  const int64_t mib = bench::EnvInt("ZARVO_BENCH_MIB", 1024);
  const int runs = static_cast<int>(std::max<int64_t>(1, bench::EnvInt("ZARVO_BENCH_RUNS", 5)));
  const int64_t docs_per_collection = mib * (int64_t{1} << 20) / kDocSize / collections;

  fs::path dir = fs::temp_directory_path() / ("zarvorestore_bench_dump_" + std::to_string(getpid()));
  bench::Child gen = bench::RunChild({GENDUMP_BINARY, "--out", dir.string(), "--dbs", "1", "--collections",
                                      std::to_string(collections), "--docs", std::to_string(docs_per_collection),
                                      "--doc-size", std::to_string(kDocSize)});
  if (gen.status != 0) {
    std::fprintf(stderr, "cannot write the dump\n");
    return 1;
  }
  int64_t bytes = 0;
  const std::vector<std::string> files = DataFiles(dir, &bytes);
  // The restore's connections that carry documents: one per insertion
  // worker of each collection restored at once.
  const int parallel = std::max(1, OptionValue(extra, "--numParallelCollections", "-j", 4));
  const bool in_order = std::find(extra.begin(), extra.end(), "--maintainInsertionOrder") != extra.end();
  const int workers = in_order ? 1 : std::max(1, OptionValue(extra, "--numInsertionWorkersPerCollection", "", 1));
  const int connections = static_cast<int>(std::min<int64_t>(parallel, collections)) * workers;

  auto server = testserver::Process::Start({"--sink"});
  if (!server) {
    std::fprintf(stderr, "cannot start the stand-in server: %s\n", server.error().Text().c_str());
    fs::remove_all(dir);
    return 1;
  }
  std::optional<bench::BusyNeighbours> neighbours;
  if (busy) neighbours.emplace();
  bench::Sink floor_sink;
  std::vector<std::string> floor_args = {
      FLOOR_BINARY, "send", "--port", std::to_string(floor_sink.Port()), "--connections", std::to_string(connections)};
  floor_args.insert(floor_args.end(), files.begin(), files.end());

  std::vector<bench::Figures> tool, floor;
  std::vector<double> walls, restore_cpu, server_cpu;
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
    tool.push_back(bench::FiguresOf(bytes, c.seconds, c.cpu_seconds));
    walls.push_back(c.seconds);
    restore_cpu.push_back(c.cpu_seconds);
    peak = std::max(peak, c.peak_rss_kib);
    // Taken turn about with the restores, so that both see the same machine.
    bench::Child f = bench::RunChild(floor_args);
    if (f.status != 0) {
      std::fprintf(stderr, "the floor program failed with status %d\n", f.status);
      fs::remove_all(dir);
      return 1;
    }
    floor.push_back(bench::FiguresOf(bytes, f.seconds, f.cpu_seconds));
  }
  neighbours.reset();
  fs::remove_all(dir);

  std::printf(
      "directory restore of %lld MiB (1 KiB documents, %lld collections) into --sink%s, %d connections, "
      "median of %d runs\n",
      static_cast<long long>(bytes >> 20), static_cast<long long>(collections),
      busy ? " beside two busy processes per core" : "", connections, runs);
  bench::PrintAgainstFloor("restore", tool, floor, busy ? 0.4 : 0.7);
  std::printf("peak_rss_MiB        %.1f  (goal: <= 200)\n", static_cast<double>(peak) / 1024.0);
  std::printf("wall_s              %.2f\n", bench::Median(walls));
  std::printf("restore_cpu_s       %.2f\n", bench::Median(restore_cpu));
  std::printf("server_cpu_s        %.2f\n", bench::Median(server_cpu));
  return 0;
}
