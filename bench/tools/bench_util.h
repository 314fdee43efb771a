// Helpers of the benchmarks that run the built tools against the stand-in
// server (Linux only): a child process with its peak memory, the raw
// loopback baseline over as many connections as the tool opens, CPU-bound
// neighbours for the busy-machine figures, and the median of a few runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net.h"

namespace bench {

struct Child {
  int status = -1;
  long peak_rss_kib = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the child and its threads
};

// Runs args[0] with args and waits for it; `out_path` (if any) becomes its
// standard output.
inline Child RunChild(const std::vector<std::string>& args, const char* out_path = nullptr) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (out_path) {
      int fd = open(out_path, O_WRONLY);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ru.ru_maxrss, secs, tv(ru.ru_utime) + tv(ru.ru_stime)};
}

// The user and system time a running process (all its threads, those that
// ended included) has used so far, from /proc; 0 when it cannot be read.
inline double ProcessCpuSeconds(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name, in parentheses, may hold spaces: fields are counted
  // from its closing parenthesis; utime and stime are the 14th and 15th.
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes per second through `connections` loopback TCP connections at once,
// `total` bytes in all, written in 1 MiB writes and discarded on the other
// side; the clock stops when every byte has been read.
inline double LoopbackBytesPerSecond(int64_t total, int connections) {
  if (connections < 1) connections = 1;
  auto listener = platform::net::Listener::Listen("127.0.0.1", 0);
  if (!listener) std::abort();
  std::vector<std::thread> sinks;
  for (int i = 0; i < connections; ++i) {
    sinks.emplace_back([&] {
      auto conn = (*listener)->Accept();
      if (!conn) return;
      std::vector<char> buf(1 << 20);
      while (!(*conn)->Read(buf).err) {
      }
    });
  }
  std::vector<std::unique_ptr<platform::net::Conn>> conns;
  for (int i = 0; i < connections; ++i) {
    auto c = platform::net::Conn::Dial("127.0.0.1", (*listener)->Port(), std::chrono::seconds(5));
    if (!c) std::abort();
    conns.push_back(std::move(*c));
  }
  const std::string chunk(1 << 20, 'x');
  const int64_t each = total / connections;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (auto& c : conns) {
    senders.emplace_back([&, conn = c.get()] {
      for (int64_t sent = 0; sent < each; sent += static_cast<int64_t>(chunk.size())) {
        if (conn->Write(chunk).err) return;
      }
      base::IgnoreError(conn->Close(), "the sink's end of the stream is what the benchmark waits for");
    });
  }
  for (auto& t : senders) t.join();
  for (auto& t : sinks) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(each * connections) / secs;
}

// Two CPU-bound processes per core while it lives, as on a machine busy
// with other work.
class BusyNeighbours {
 public:
  BusyNeighbours() {
    unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        volatile uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyNeighbours() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  BusyNeighbours(const BusyNeighbours&) = delete;
  BusyNeighbours& operator=(const BusyNeighbours&) = delete;

 private:
  std::vector<pid_t> pids_;
};

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// An integer from the environment, or `fallback`.
inline int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

}  // namespace bench
