// Dumps 1 GiB (four collections of 1 KiB documents) from the stand-in server
// into a directory in the page cache (/dev/shm when it exists) and prints,
// for the dump and for its floor (the same number of bytes read from as many
// loopback connections as the dump copies collections at once, each into a
// file of its own, by bench_floor), taken turn about:
//   MiB/s, CPU s/GiB  medians of the runs (CPU: user and system time)
//   ratio          the dump's throughput / the floor's, run by run (goal: at
//                  least 0.5, with at most 2.5 times the floor's CPU per GiB)
//   peak_rss_MiB   the tool's largest peak resident memory (goal: at most 200)
//
//   bench_dump [--collections=N] [-- extra zarvodump arguments]
// The server is filled once by zarvorestore from a generated dump. Extra
// zarvodump arguments may follow "--" (not --gzip: the throughput is counted
// in uncompressed data files). ZARVO_BENCH_MIB sets the size (default 1024),
// ZARVO_BENCH_RUNS the number of runs (default 5).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/tools/bench_util.h"
#include "testserver/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDocSize = 1024;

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

}  // namespace

int main(int argc, char** argv) {
  int64_t collections = 4;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--collections=")) {
      collections = std::max<int64_t>(1, std::atoll(a.c_str() + 14));
    } else if (a == "--") {
      extra.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr, "usage: bench_dump [--collections=N] [-- zarvodump arguments]\n");
      return 2;
    }
  }
  const int64_t mib = bench::EnvInt("ZARVO_BENCH_MIB", 1024);
  const int runs = static_cast<int>(std::max<int64_t>(1, bench::EnvInt("ZARVO_BENCH_RUNS", 5)));
  const int64_t docs = mib * (int64_t{1} << 20) / kDocSize / collections;

  fs::path root = Scratch();
  fs::remove_all(root);
  fs::path source = root / "source";
  bench::Child gen = bench::RunChild({GENDUMP_BINARY, "--out", source.string(), "--dbs", "1", "--collections",
                                      std::to_string(collections), "--docs", std::to_string(docs), "--doc-size",
                                      std::to_string(kDocSize)});
  if (gen.status != 0) {
    std::fprintf(stderr, "the dump generator failed\n");
    return 1;
  }
  auto server = testserver::Process::Start();
  if (!server) {
    std::fprintf(stderr, "cannot start the stand-in server: %s\n", server.error().Text().c_str());
    return 1;
  }
  const std::string port = std::to_string(server->Port());
  bench::Child fill = bench::RunChild({ZARVORESTORE_BINARY, "--port", port, "--quiet", "--dir=" + source.string()});
  fs::remove_all(source);
  if (fill.status != 0) {
    std::fprintf(stderr, "filling the server failed\n");
    fs::remove_all(root);
    return 1;
  }

  // The dump copies four collections at once unless told otherwise.
  int parallel = 4;
  for (size_t i = 0; i < extra.size(); ++i) {
    if (extra[i].starts_with("--numParallelCollections=")) parallel = std::atoi(extra[i].c_str() + 25);
    if ((extra[i] == "-j" || extra[i] == "--numParallelCollections") && i + 1 < extra.size()) {
      parallel = std::atoi(extra[i + 1].c_str());
    }
  }
  const int connections = static_cast<int>(std::clamp<int64_t>(parallel, 1, collections));

  fs::path out = root / "out", floor_out = root / "floor";
  std::vector<bench::Figures> tool, floor;
  std::vector<double> server_cpu;
  long peak = 0;
  int64_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(out);
    std::vector<std::string> args = {ZARVODUMP_BINARY, "--port", port, "--quiet", "--out=" + out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const double server_before = bench::ProcessCpuSeconds(server->Pid());
    bench::Child c = bench::RunChild(args);
    server_cpu.push_back(bench::ProcessCpuSeconds(server->Pid()) - server_before);
    if (c.status != 0) {
      std::fprintf(stderr, "zarvodump failed with status %d\n", c.status);
      fs::remove_all(root);
      return 1;
    }
    bytes = TreeBytes(out);
    fs::remove_all(out);
    tool.push_back(bench::FiguresOf(bytes, c.seconds, c.cpu_seconds));
    peak = std::max(peak, c.peak_rss_kib);

    fs::remove_all(floor_out);
    fs::create_directories(floor_out);
    bench::Source source_end(bytes / connections);
    bench::Child f = bench::RunChild({FLOOR_BINARY, "recv", "--port", std::to_string(source_end.Port()),
                                      "--connections", std::to_string(connections), "--out", floor_out.string()});
    fs::remove_all(floor_out);
    if (f.status != 0) {
      std::fprintf(stderr, "the floor program failed with status %d\n", f.status);
      fs::remove_all(root);
      return 1;
    }
    floor.push_back(bench::FiguresOf(bytes / connections * connections, f.seconds, f.cpu_seconds));
  }
  fs::remove_all(root);

  std::printf(
      "dump of %lld MiB (1 KiB documents, %lld collections) into the page cache, %d connections, median of %d "
      "runs\n",
      static_cast<long long>(bytes >> 20), static_cast<long long>(collections), connections, runs);
  bench::PrintAgainstFloor("dump", tool, floor, 0.5);
  std::printf("peak_rss_MiB        %.1f  (goal: <= 200)\n", static_cast<double>(peak) / 1024.0);
  std::printf("server_cpu_s        %.2f\n", bench::Median(server_cpu));
  return 0;
}
