// Restores an archive file into the stand-in server, which counts the
// documents without keeping them (--sink). The archive holds 1 GiB (set with
// --archive-mib=N before the benchmark's own flags) of 1 KiB documents in four
// collections whose 16 MiB blocks interleave, as the dump writes them; the
// documents' padding is random letters, so that it does not compress to
// nothing. Reports, measured in the same run:
//   BM_ArchiveRestoreIntoSink
//     ratio          restore throughput (five restores) / its floor's (the
//                    same file read and written to as many loopback
//                    connections as the restore opened, by bench_floor; median
//                    of five) (goal: at least 0.6)
//     restore_cpu_s_per_GiB, floor_cpu_s_per_GiB
//                    CPU seconds (user and system) per GiB of each
//     connections    the restore's connections, counted at the server while
//                    it ran
//     peak_rss_MiB   the tool's peak resident memory
//   BM_GzipArchiveRestoreIntoSink (the same archive, gzip-compressed)
//     ratio          restore throughput / `gzip -dc` throughput of the same
//                    file, both in uncompressed bytes (goal: at least 0.7)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/gzip.h"
#include "base/io.h"
#include "bench/tools/bench_util.h"
#include "common/archive/crc64.h"
#include "common/archive/parser.h"
#include "common/archive/prelude.h"
#include "common/archive/records.h"
#include "platform/bson/codec.h"
#include "platform/net/net.h"
#include "testserver/harness.h"

namespace {

namespace fs = std::filesystem;
namespace archive = common::archive;

constexpr int kCollections = 4;
constexpr size_t kDocSize = 1024;
constexpr size_t kBlockBytes = size_t{16} << 20;
int64_t g_archive_mib = 1024;

void Fail(const base::Error& err) {
  std::fprintf(stderr, "archive_restore_bench: %s\n", err.Text().c_str());
  std::abort();
}

// Writes the archive, plain and gzip-compressed; returns the paths and the
// uncompressed size.
struct Archives {
  fs::path plain, gz;
  int64_t bytes = 0;
};

const Archives& GetArchives() {
  static Archives a = [] {
    Archives out;
    fs::path dir = fs::temp_directory_path() / "zarvorestore_archive_bench";
    fs::remove_all(dir);
    fs::create_directories(dir);
    out.plain = dir / "bench.archive";
    out.gz = dir / "bench.archive.gz";
    auto plain = base::File::Create(out.plain.string());
    auto gz_file = base::File::Create(out.gz.string());
    if (!plain) Fail(plain.error());
    if (!gz_file) Fail(gz_file.error());
    base::GzipWriter gz(**gz_file, 1);
    auto write = [&](std::string_view bytes) {
      if (base::Error err = (*plain)->Write(bytes).err) Fail(err);
      if (base::Error err = gz.Write(bytes).err) Fail(err);
      out.bytes += static_cast<int64_t>(bytes.size());
    };

    archive::Prelude prelude;
    prelude.Header.ConcurrentCollections = kCollections;
    prelude.Header.FormatVersion = std::string(archive::archiveFormatVersion);
    prelude.Header.ServerVersion = "7.0.1";
    prelude.Header.ToolVersion = "bench";
    for (int c = 0; c < kCollections; ++c) prelude.AddMetadata({"db0", "c" + std::to_string(c), "", 0});
    base::StringWriter pw;
    if (base::Error err = prelude.Write(pw)) Fail(err);
    write(pw.str());

    const size_t per_coll = static_cast<size_t>(g_archive_mib << 20) / kCollections;
    std::vector<archive::Crc64> crcs(kCollections);
    std::vector<size_t> done(kCollections, 0);
    uint64_t x = 88172645463325252ULL;
    int64_t id = 0;
    std::string block, doc;
    for (bool more = true; more;) {
      more = false;
      for (int c = 0; c < kCollections; ++c) {
        if (done[c] >= per_coll) continue;
        more = true;
        block = *archive::Encode(archive::NamespaceHeader{"db0", "c" + std::to_string(c), false, 0});
        for (size_t b = 0; b < kBlockBytes && done[c] < per_coll; b += kDocSize, done[c] += kDocSize) {
          bson::D fields{{"_id", id}, {"n", static_cast<int32_t>(id % 1000)}, {"name", "item-" + std::to_string(id)}};
          ++id;
          const size_t base_size = bson::Marshal(fields)->size() + 8 + 4 + 1;  // "payload" element
          std::string payload(kDocSize - base_size - 1, 'a');
          for (char& ch : payload) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            ch = static_cast<char>('a' + x % 26);
          }
          fields.push_back({"payload", std::move(payload)});
          doc.clear();
          if (base::Error err = bson::AppendDocument(doc, fields)) Fail(err);
          crcs[c].Update(doc);
          block += doc;
        }
        block += archive::terminatorBytes;
        write(block);
      }
    }
    for (int c = 0; c < kCollections; ++c) {
      write(*archive::Encode(
          archive::NamespaceHeader{"db0", "c" + std::to_string(c), true, std::bit_cast<int64_t>(crcs[c].Sum())}));
      write(archive::terminatorBytes);
    }
    if (base::Error err = gz.Close()) Fail(err);
    if (base::Error err = (*gz_file)->Close()) Fail(err);
    if (base::Error err = (*plain)->Close()) Fail(err);
    return out;
  }();
  return a;
}

// The most established connections to the server's port seen while it runs.
class ConnectionCounter {
 public:
  explicit ConnectionCounter(int port) : port_(port), thread_([this] { loop(); }) {}
  ~ConnectionCounter() { Stop(); }
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return max_;
  }

 private:
  int count() const {
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream f(table);
      std::string line;
      std::getline(f, line);  // the column names
      while (std::getline(f, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, st;
        fields >> sl >> local >> remote >> st;
        auto colon = local.rfind(':');
        if (colon == std::string::npos || st != "01") continue;
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port_) ++n;
      }
    }
    return n;
  }
  void loop() {
    while (!stop_) {
      max_ = std::max(max_, count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  int port_;
  std::atomic<bool> stop_{false};
  int max_ = 0;
  std::thread thread_;
};

// Restores `file` into a fresh --sink server once per iteration; the
// restore's rate in uncompressed bytes per second.
double RestoreRate(benchmark::State& state, const fs::path& file, bool gzip, int* connections) {
  auto server = testserver::Process::Start({"--sink"});
  if (!server) {
    state.SkipWithError(server.error().Text().c_str());
    return 0;
  }
  double seconds = 0, restore_cpu = 0, server_cpu = 0;
  long peak = 0;
  for (auto _ : state) {
    std::vector<std::string> args = {
        ZARVORESTORE_BINARY,         "--host", "127.0.0.1", "--port", std::to_string(server->Port()), "--quiet",
        "--archive=" + file.string()};
    if (gzip) args.push_back("--gzip");
    ConnectionCounter counter(server->Port());
    const double server_before = bench::ProcessCpuSeconds(server->Pid());
    bench::Child c = bench::RunChild(args);
    seconds += c.seconds;
    server_cpu += bench::ProcessCpuSeconds(server->Pid()) - server_before;
    restore_cpu += c.cpu_seconds;
    *connections = std::max(*connections, counter.Stop());
    if (c.status != 0) {
      state.SkipWithError("zarvorestore failed");
      return 0;
    }
    peak = std::max(peak, c.peak_rss_kib);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  // CPU time per restore of the tool and of the stand-in server (user and
  // system): which side does the work.
  const double runs = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["restore_cpu_s"] = restore_cpu / runs;
  state.counters["server_cpu_s"] = server_cpu / runs;
  state.SetBytesProcessed(GetArchives().bytes * state.iterations());
  return static_cast<double>(GetArchives().bytes) * static_cast<double>(state.iterations()) / seconds;
}

void BM_ArchiveRestoreIntoSink(benchmark::State& state) {
  const Archives& a = GetArchives();
  int connections = 0;
  double rate = RestoreRate(state, a.plain, false, &connections);
  if (rate == 0) return;
  connections = std::max(connections, 1);
  // The floor: the same file read and written to as many loopback
  // connections by bench_floor, after the restores, median of five.
  bench::Sink sink;
  std::vector<double> floor_rates, floor_cpu;
  for (int i = 0; i < 5; ++i) {
    bench::Child f = bench::RunChild({FLOOR_BINARY, "send", "--port", std::to_string(sink.Port()), "--connections",
                                      std::to_string(connections), a.plain.string()});
    if (f.status != 0) {
      state.SkipWithError("the floor program failed");
      return;
    }
    bench::Figures fig = bench::FiguresOf(a.bytes, f.seconds, f.cpu_seconds);
    floor_rates.push_back(fig.bytes_per_second);
    floor_cpu.push_back(fig.cpu_per_gib);
  }
  const double floor_rate = bench::Median(floor_rates);
  const double gib = static_cast<double>(a.bytes) / static_cast<double>(int64_t{1} << 30);
  state.counters["restore_MiB_per_s"] = rate / (1 << 20);
  state.counters["floor_MiB_per_s"] = floor_rate / (1 << 20);
  state.counters["connections"] = connections;
  state.counters["ratio"] = rate / floor_rate;
  state.counters["restore_cpu_s_per_GiB"] = state.counters["restore_cpu_s"] / gib;
  state.counters["floor_cpu_s_per_GiB"] = bench::Median(floor_cpu);
}
BENCHMARK(BM_ArchiveRestoreIntoSink)->Unit(benchmark::kSecond)->Iterations(5)->UseRealTime();

void BM_GzipArchiveRestoreIntoSink(benchmark::State& state) {
  const Archives& a = GetArchives();
  int connections = 0;
  double rate = RestoreRate(state, a.gz, true, &connections);
  if (rate == 0) return;
  std::vector<double> gunzip;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (bench::RunChild({"/bin/sh", "-c", "exec gzip -dc \"$0\"", a.gz.string()}, "/dev/null").status != 0) {
      state.SkipWithError("gzip -dc failed");
      return;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gunzip.push_back(static_cast<double>(a.bytes) / secs);
  }
  double gunzip_rate = bench::Median(gunzip);
  state.counters["restore_MiB_per_s"] = rate / (1 << 20);
  state.counters["gunzip_MiB_per_s"] = gunzip_rate / (1 << 20);
  state.counters["connections"] = connections;
  state.counters["ratio"] = rate / gunzip_rate;
}
BENCHMARK(BM_GzipArchiveRestoreIntoSink)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--archive-mib=", 0) == 0) {
      g_archive_mib = std::max<int64_t>(16, std::atoll(a.c_str() + 14));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(fs::temp_directory_path() / "zarvorestore_archive_bench");
  return 0;
}
