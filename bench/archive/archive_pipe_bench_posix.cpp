// `zarvodump --archive | zarvorestore --archive` between two stand-in
// servers: the first holds 1 GiB of 1 KiB documents in four collections
// (loaded by zarvorestore from a generated dump), the second counts what it
// is given without keeping it (--sink). Its floor, taken turn about with it:
// one program writing as many bytes into a pipe read by another that moves
// them into as many loopback connections as the restore opens (bench_floor
// produce | bench_floor send -). Prints:
//   MiB/s, CPU s/GiB  medians of the runs (CPU: user and system time of both
//                  processes of the pipe)
//   ratio          the pipe's throughput / the floor's, run by run (goal: at
//                  least 0.5)
//   dump_rss_MiB, restore_rss_MiB  the tools' peak resident memory (goal: at
//                  most 200 each)
// ZARVO_BENCH_MIB sets the size (default 1024), ZARVO_BENCH_RUNS the number of
// runs (default 5).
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
constexpr int64_t kCollections = 4;

std::vector<std::string> Tool(const char* binary, const testserver::Process& server) {
  return {binary, "--host", "127.0.0.1", "--port", std::to_string(server.Port()), "--quiet", "--archive"};
}

}  // namespace

int main() {
  const int64_t mib = bench::EnvInt("ZARVO_BENCH_MIB", 1024);
  const int runs = static_cast<int>(std::max<int64_t>(1, bench::EnvInt("ZARVO_BENCH_RUNS", 5)));
  fs::path dir = fs::temp_directory_path() / ("zarvodump_archive_bench_" + std::to_string(getpid()));
  fs::remove_all(dir);
  bench::Child gen = bench::RunChild(
      {GENDUMP_BINARY, "--out", dir.string(), "--dbs", "1", "--collections", std::to_string(kCollections), "--docs",
       std::to_string(mib * (int64_t{1} << 20) / kDocSize / kCollections), "--doc-size", std::to_string(kDocSize)});
  int64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".bson") bytes += static_cast<int64_t>(e.file_size());
  }
  auto source = testserver::Process::Start();
  auto sink = testserver::Process::Start({"--sink"});
  if (gen.status != 0 || !source || !sink) {
    std::fprintf(stderr, "setting up the servers failed\n");
    fs::remove_all(dir);
    return 1;
  }
  std::vector<std::string> load = Tool(ZARVORESTORE_BINARY, *source);
  load.back() = "--dir=" + dir.string();
  bench::Child loaded = bench::RunChild(load);
  fs::remove_all(dir);
  if (loaded.status != 0) {
    std::fprintf(stderr, "loading the source server failed\n");
    return 1;
  }

  // The restore sends on one connection per collection the archive's header
  // says the dump wrote at once: four.
  const int connections = static_cast<int>(kCollections);
  bench::Sink floor_sink;
  std::vector<bench::Figures> tool, floor;
  std::vector<double> dump_cpu, restore_cpu;
  long dump_peak = 0, restore_peak = 0;
  for (int i = 0; i < runs; ++i) {
    bench::PipeRun t = bench::RunPipe(Tool(ZARVODUMP_BINARY, *source), Tool(ZARVORESTORE_BINARY, *sink));
    if (t.writer.status != 0 || t.reader.status != 0) {
      std::fprintf(stderr, "the dump (status %d) or the restore (status %d) failed\n", t.writer.status,
                   t.reader.status);
      return 1;
    }
    tool.push_back(bench::FiguresOf(bytes, t.seconds, t.writer.cpu_seconds + t.reader.cpu_seconds));
    dump_cpu.push_back(t.writer.cpu_seconds);
    restore_cpu.push_back(t.reader.cpu_seconds);
    dump_peak = std::max(dump_peak, t.writer.peak_rss_kib);
    restore_peak = std::max(restore_peak, t.reader.peak_rss_kib);

    bench::PipeRun f = bench::RunPipe({FLOOR_BINARY, "produce", "--bytes", std::to_string(bytes)},
                                      {FLOOR_BINARY, "send", "--port", std::to_string(floor_sink.Port()),
                                       "--connections", std::to_string(connections), "-"});
    if (f.writer.status != 0 || f.reader.status != 0) {
      std::fprintf(stderr, "the floor programs failed\n");
      return 1;
    }
    floor.push_back(bench::FiguresOf(bytes, f.seconds, f.writer.cpu_seconds + f.reader.cpu_seconds));
  }
  std::printf(
      "archive pipe of %lld MiB (1 KiB documents, %lld collections) into --sink, %d connections, median of "
      "%d runs\n",
      static_cast<long long>(bytes >> 20), static_cast<long long>(kCollections), connections, runs);
  bench::PrintAgainstFloor("pipe", tool, floor, 0.5);
  const double gib = static_cast<double>(bytes) / static_cast<double>(int64_t{1} << 30);
  std::printf("dump_cpu_s_per_GiB     %.2f\n", bench::Median(dump_cpu) / gib);
  std::printf("restore_cpu_s_per_GiB  %.2f\n", bench::Median(restore_cpu) / gib);
  std::printf("dump_rss_MiB           %.1f  (goal: <= 200)\n", static_cast<double>(dump_peak) / 1024.0);
  std::printf("restore_rss_MiB        %.1f  (goal: <= 200)\n", static_cast<double>(restore_peak) / 1024.0);
  return 0;
}
