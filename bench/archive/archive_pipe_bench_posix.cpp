// `zarvodump --archive | zarvorestore --archive` between two stand-in
// servers: the first holds 1 GiB of 1 KiB documents in four collections
// (loaded by zarvorestore from a generated dump), the second counts what it
// is given without keeping it (--sink). Reports:
//   ratio             pipe throughput / the loopback socket's raw throughput,
//                     both measured in this run (goal: at least 0.4)
//   dump_rss_MiB      zarvodump's peak resident memory (goal: at most 200)
//   restore_rss_MiB   zarvorestore's peak resident memory (goal: at most 200)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net.h"
#include "testserver/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDocSize = 1024;
constexpr int64_t kCollections = 4;
constexpr int64_t kDocsPerCollection = (int64_t{1} << 30) / kDocSize / kCollections;

struct Child {
  int status = -1;
  long peak_rss_kib = 0;
};

pid_t Spawn(const std::vector<std::string>& args, int in_fd, int out_fd, int close_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    if (close_fd >= 0) close(close_fd);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

Child Reap(pid_t pid) {
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ru.ru_maxrss};
}

Child Run(const std::vector<std::string>& args) { return Reap(Spawn(args, -1, -1, -1)); }

std::vector<std::string> Tool(const char* binary, const testserver::Process& server) {
  return {binary, "--host", "127.0.0.1", "--port", std::to_string(server.Port()), "--quiet"};
}

// Bytes per second through one loopback TCP connection, sending `total` bytes
// in 1 MiB writes and discarding them on the other side.
double LoopbackBytesPerSecond(int64_t total) {
  auto listener = platform::net::Listener::Listen("127.0.0.1", 0);
  if (!listener) std::abort();
  std::thread sink([&] {
    auto conn = (*listener)->Accept();
    if (!conn) return;
    std::vector<char> buf(1 << 20);
    while (!(*conn)->Read(buf).err) {
    }
  });
  auto conn = platform::net::Conn::Dial("127.0.0.1", (*listener)->Port(), std::chrono::seconds(5));
  if (!conn) std::abort();
  std::string chunk(1 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  for (int64_t sent = 0; sent < total; sent += static_cast<int64_t>(chunk.size())) (*conn)->Write(chunk);
  base::IgnoreError((*conn)->Close(), "the bytes were measured already; the close only ends the peer's read loop");
  sink.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total) / secs;
}

void BM_DumpArchiveIntoRestore(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / "zarvodump_archive_bench_dump";
  fs::remove_all(dir);
  Child gen = Run({GENDUMP_BINARY, "--out", dir.string(), "--dbs", "1", "--collections", std::to_string(kCollections),
                   "--docs", std::to_string(kDocsPerCollection), "--doc-size", std::to_string(kDocSize)});
  int64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".bson") bytes += static_cast<int64_t>(e.file_size());
  }
  auto source = testserver::Process::Start();
  auto sink = testserver::Process::Start({"--sink"});
  if (gen.status != 0 || !source || !sink) {
    state.SkipWithError("setting up the servers failed");
    return;
  }
  std::vector<std::string> load = Tool(ZARVORESTORE_BINARY, *source);
  load.push_back("--dir=" + dir.string());
  if (Run(load).status != 0) {
    state.SkipWithError("loading the source server failed");
    return;
  }
  fs::remove_all(dir);

  double seconds = 0;
  long dump_peak = 0, restore_peak = 0;
  for (auto _ : state) {
    int p[2];
    if (pipe(p) != 0) std::abort();
    std::vector<std::string> dump = Tool(ZARVODUMP_BINARY, *source);
    dump.push_back("--archive");
    std::vector<std::string> restore = Tool(ZARVORESTORE_BINARY, *sink);
    restore.push_back("--archive");
    auto start = std::chrono::steady_clock::now();
    pid_t d = Spawn(dump, -1, p[1], p[0]);
    pid_t r = Spawn(restore, p[0], -1, p[1]);
    close(p[0]);
    close(p[1]);
    Child dc = Reap(d), rc = Reap(r);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (dc.status != 0 || rc.status != 0) {
      state.SkipWithError("the dump or the restore failed");
      return;
    }
    dump_peak = std::max(dump_peak, dc.peak_rss_kib);
    restore_peak = std::max(restore_peak, rc.peak_rss_kib);
  }
  double rate = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / seconds;
  // One loopback figure varies by a third from run to run on a shared
  // machine: the median of five.
  std::vector<double> raw;
  for (int i = 0; i < 5; ++i) raw.push_back(LoopbackBytesPerSecond(bytes));
  std::sort(raw.begin(), raw.end());
  double raw_rate = raw[raw.size() / 2];
  state.counters["pipe_MiB_per_s"] = rate / (1 << 20);
  state.counters["loopback_MiB_per_s"] = raw_rate / (1 << 20);
  state.counters["ratio"] = rate / raw_rate;
  state.counters["dump_rss_MiB"] = static_cast<double>(dump_peak) / 1024.0;
  state.counters["restore_rss_MiB"] = static_cast<double>(restore_peak) / 1024.0;
  state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_DumpArchiveIntoRestore)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
