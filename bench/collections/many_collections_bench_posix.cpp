// 2,000 small collections (10 documents of 1 KiB each, one database) dumped
// from and restored into the stand-in server with every answer delayed by
// 1 ms, as over a network with a round trip of a millisecond: where the
// tools' commands run one after another, the round trips add up. Prints the
// wall time and the number of commands the server received, for the dump
// and for the restore of the dump's output, medians of the runs.
//
//   bench_many_collections [-- extra arguments for both tools]
// ZARVO_BENCH_COLLECTIONS sets the number of collections (default 2000),
// ZARVO_BENCH_DELAY_MS the delay (default 1), ZARVO_BENCH_RUNS the number of
// runs (default 5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/tools/bench_util.h"
#include "platform/driver/driver.h"
#include "testserver/harness.h"

namespace {

namespace fs = std::filesystem;

// A server that runs the test commands (the delay and the command log).
struct Server {
  testserver::Process process;
  driver::Session session;
};

std::optional<Server> StartServer() {
  auto p = testserver::Process::Start({"--enable-test-commands"});
  if (!p) return std::nullopt;
  driver::DialInfo info;
  info.addrs = {p->Address()};
  info.timeout = std::chrono::seconds(10);
  info.direct = true;
  auto s = driver::Dial(info);
  if (!s) return std::nullopt;
  return Server{std::move(*p), std::move(*s)};
}

bool SetDelay(Server& s, int64_t ms) {
  auto r = ms > 0 ? s.session.Run("admin", {{"setTestFault", "delay"}, {"ms", ms}})
                  : s.session.Run("admin", {{"setTestFault", "clear"}});
  return r.has_value();
}

// Commands the server received since the last call (the log is cleared).
int64_t TakeCommandCount(Server& s) {
  auto r = s.session.Run("admin", {{"getCommandLog", 1}, {"clear", true}});
  if (!r) return -1;
  for (const auto& e : *r) {
    if (e.key == "commands" && e.value.Is<bson::A>()) return static_cast<int64_t>(e.value.Get<bson::A>()->size());
  }
  return -1;
}

std::vector<std::string> Tool(const char* binary, const Server& s, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {binary,   "--host", "127.0.0.1", "--port", std::to_string(s.process.Port()),
                                   "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      extra.assign(argv + i + 1, argv + argc);
      break;
    }
    std::fprintf(stderr, "usage: bench_many_collections [-- arguments for both tools]\n");
    return 2;
  }
  const int64_t collections = bench::EnvInt("ZARVO_BENCH_COLLECTIONS", 2000);
  const int64_t delay_ms = bench::EnvInt("ZARVO_BENCH_DELAY_MS", 1);
  const int runs = static_cast<int>(std::max<int64_t>(1, bench::EnvInt("ZARVO_BENCH_RUNS", 5)));
  fs::path root = fs::temp_directory_path() / ("zarvo_many_collections_bench_" + std::to_string(getpid()));
  fs::remove_all(root);
  bench::Child gen =
      bench::RunChild({GENDUMP_BINARY, "--out", (root / "source").string(), "--dbs", "1", "--collections",
                       std::to_string(collections), "--docs", "10", "--doc-size", "1024"});
  auto source = StartServer();
  if (gen.status != 0 || !source) {
    std::fprintf(stderr, "setting up the server failed\n");
    fs::remove_all(root);
    return 1;
  }
  auto fill = Tool(ZARVORESTORE_BINARY, *source, {"--dir=" + (root / "source").string()});
  if (bench::RunChild(fill).status != 0 || !SetDelay(*source, delay_ms)) {
    std::fprintf(stderr, "filling the server failed\n");
    fs::remove_all(root);
    return 1;
  }

  std::vector<double> dump_s, restore_s;
  std::vector<double> dump_cmds, restore_cmds;
  for (int i = 0; i < runs; ++i) {
    fs::path out = root / "out";
    fs::remove_all(out);
    TakeCommandCount(*source);
    std::vector<std::string> dump = Tool(ZARVODUMP_BINARY, *source, extra);
    dump.push_back("--out=" + out.string());
    bench::Child d = bench::RunChild(dump);
    const int64_t dumped = TakeCommandCount(*source);
    if (d.status != 0) {
      std::fprintf(stderr, "zarvodump failed with status %d\n", d.status);
      fs::remove_all(root);
      return 1;
    }
    // A fresh server each time: the restore creates every collection anew.
    auto target = StartServer();
    if (!target || !SetDelay(*target, delay_ms)) {
      std::fprintf(stderr, "starting the restore's server failed\n");
      fs::remove_all(root);
      return 1;
    }
    TakeCommandCount(*target);
    std::vector<std::string> restore = Tool(ZARVORESTORE_BINARY, *target, extra);
    restore.push_back("--dir=" + out.string());
    bench::Child r = bench::RunChild(restore);
    const int64_t restored = TakeCommandCount(*target);
    if (r.status != 0) {
      std::fprintf(stderr, "zarvorestore failed with status %d\n", r.status);
      fs::remove_all(root);
      return 1;
    }
    dump_s.push_back(d.seconds);
    restore_s.push_back(r.seconds);
    dump_cmds.push_back(static_cast<double>(dumped));
    restore_cmds.push_back(static_cast<double>(restored));
  }
  fs::remove_all(root);
  std::printf("%lld collections of 10 documents, every answer delayed %lld ms, median of %d runs\n",
              static_cast<long long>(collections), static_cast<long long>(delay_ms), runs);
  std::printf("dump_wall_s       %.2f\n", bench::Median(dump_s));
  std::printf("dump_commands     %.0f\n", bench::Median(dump_cmds));
  std::printf("restore_wall_s    %.2f\n", bench::Median(restore_s));
  std::printf("restore_commands  %.0f\n", bench::Median(restore_cmds));
  return 0;
}
