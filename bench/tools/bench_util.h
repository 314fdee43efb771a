// Helpers of the benchmarks that run the built tools against the stand-in
// server (Linux only): a child process with its peak memory and CPU time, the
// ends the floor programs (bench_floor) move bytes to and from, CPU-bound
// neighbours for the busy-machine figures, and the median of a few runs.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// `writer | reader`: both run at once, the writer's standard output the
// reader's standard input; the wall time counts until both have ended.
struct PipeRun {
  Child writer, reader;
  double seconds = 0;
};
inline PipeRun RunPipe(const std::vector<std::string>& writer, const std::vector<std::string>& reader) {
  int p[2];
  if (pipe(p) != 0) std::abort();
  auto spawn = [&](const std::vector<std::string>& args, int fd, int target) {
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fd, target);
      close(p[0]);
      close(p[1]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  };
  auto start = std::chrono::steady_clock::now();
  pid_t w = spawn(writer, p[1], 1);
  pid_t r = spawn(reader, p[0], 0);
  close(p[0]);
  close(p[1]);
  auto reap = [](pid_t pid) {
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return Child{WIFEXITED(st) ? WEXITSTATUS(st) : -1, ru.ru_maxrss, 0, tv(ru.ru_utime) + tv(ru.ru_stime)};
  };
  PipeRun out;
  out.writer = reap(w);
  out.reader = reap(r);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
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

// Where a floor program sends its bytes: accepts any number of loopback
// connections and reads each to its end, discarding what it reads, as the
// stand-in's --sink counts documents without keeping them.
class Sink {
 public:
  Sink() : listener_(Listen()), accepter_([this] { Accept(); }) {}
  ~Sink() {
    listener_->Close();
    accepter_.join();
    for (auto& t : readers_) t.join();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  uint16_t Port() const { return listener_->Port(); }

 private:
  static std::unique_ptr<platform::net::Listener> Listen() {
    auto l = platform::net::Listener::Listen("127.0.0.1", 0);
    if (!l) std::abort();
    return std::move(*l);
  }
  void Accept() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) return;
      readers_.emplace_back([c = std::shared_ptr<platform::net::Conn>(std::move(*conn))] {
        std::vector<char> buf(1 << 20);
        while (!c->Read(buf).err) {
        }
      });
    }
  }
  std::unique_ptr<platform::net::Listener> listener_;
  std::vector<std::thread> readers_;  // touched by the accepting thread only, until it has ended
  std::thread accepter_;
};

// Where a floor program reads its bytes from: each loopback connection
// accepted is sent `per_connection` bytes in 1 MiB writes and then closed, as
// the stand-in sends a collection.
class Source {
 public:
  explicit Source(int64_t per_connection)
      : per_connection_(per_connection), listener_(Listen()), accepter_([this] { Accept(); }) {}
  ~Source() {
    listener_->Close();
    accepter_.join();
    for (auto& t : writers_) t.join();
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  uint16_t Port() const { return listener_->Port(); }

 private:
  static std::unique_ptr<platform::net::Listener> Listen() {
    auto l = platform::net::Listener::Listen("127.0.0.1", 0);
    if (!l) std::abort();
    return std::move(*l);
  }
  void Accept() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) return;
      writers_.emplace_back([this, c = std::shared_ptr<platform::net::Conn>(std::move(*conn))] {
        const std::string chunk(1 << 20, 'x');
        for (int64_t sent = 0; sent < per_connection_;) {
          size_t n = static_cast<size_t>(std::min<int64_t>(per_connection_ - sent, static_cast<int64_t>(chunk.size())));
          if (c->Write(std::string_view(chunk.data(), n)).err) return;
          sent += static_cast<int64_t>(n);
        }
        base::IgnoreError(c->Close(), "the reader's end of the stream is what it waits for");
      });
    }
  }
  const int64_t per_connection_;
  std::unique_ptr<platform::net::Listener> listener_;
  std::vector<std::thread> writers_;
  std::thread accepter_;
};

// A job's figures: its throughput and its CPU seconds (user and system, of
// every process the job ran) per GiB moved.
struct Figures {
  double bytes_per_second = 0;
  double cpu_per_gib = 0;
};
inline Figures FiguresOf(int64_t bytes, double seconds, double cpu_seconds) {
  const double gib = static_cast<double>(bytes) / static_cast<double>(int64_t{1} << 30);
  return {static_cast<double>(bytes) / seconds, cpu_seconds / gib};
}

// Prints the tool against its floor: medians of the runs, the ratio of the
// throughputs and the CPU seconds per GiB of each.
inline void PrintAgainstFloor(const char* tool_name, const std::vector<Figures>& tool,
                              const std::vector<Figures>& floor, double goal_ratio) {
  std::vector<double> tr, fr, tc, fc, ratios;
  for (size_t i = 0; i < tool.size() && i < floor.size(); ++i) {
    tr.push_back(tool[i].bytes_per_second);
    fr.push_back(floor[i].bytes_per_second);
    tc.push_back(tool[i].cpu_per_gib);
    fc.push_back(floor[i].cpu_per_gib);
    ratios.push_back(tool[i].bytes_per_second / floor[i].bytes_per_second);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  std::printf("%-10s MiB/s %8.1f   CPU s/GiB %6.2f\n", tool_name, median(tr) / (1 << 20), median(tc));
  std::printf("%-10s MiB/s %8.1f   CPU s/GiB %6.2f\n", "floor", median(fr) / (1 << 20), median(fc));
  std::printf("ratio      %.2f (goal: >= %.1f; median of the runs' ratios; each run: ", median(ratios), goal_ratio);
  for (size_t i = 0; i < ratios.size(); ++i) std::printf("%s%.2f", i ? " " : "", ratios[i]);
  std::printf(")\n");
  std::printf("cpu_ratio  %.2f (tool's CPU per GiB / the floor's)\n", median(tc) / std::max(1e-9, median(fc)));
}

// Two CPU-bound processes per core this process may run on (its affinity,
// not the machine's core count) while it lives, as on a machine busy with
// other work.
class BusyNeighbours {
 public:
  BusyNeighbours() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (cores < 1) cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    unsigned n = 2 * static_cast<unsigned>(cores);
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
