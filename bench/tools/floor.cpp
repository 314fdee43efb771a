// bench_floor: the least work each tool's job needs, for the benchmarks to
// measure beside the tool in the same run: the same bytes moved between the
// same kind of ends over the same number of connections, without any
// decoding, checking or protocol.
//
//   bench_floor send --port P --connections N FILE...
//       reads the files in 1 MiB reads and writes them to N connections to
//       127.0.0.1:P. With several files each connection takes whole files in
//       turn, as the restore's collections take their files; one file (or
//       "-", standard input) is shared: each connection takes the next
//       MiB. Standard input that is a pipe is grown to 1 MiB, as the restore
//       grows it.
//   bench_floor recv --port P --connections N --out DIR
//       reads N connections to 127.0.0.1:P until each ends, each into a file
//       of its own in DIR, in 1 MiB reads and writes.
//   bench_floor produce --bytes N
//       writes N bytes to standard output in 1 MiB writes.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net.h"

namespace {

constexpr size_t kPiece = size_t{1} << 20;

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "bench_floor: %s\n"
               "usage: bench_floor send --port P --connections N FILE...\n"
               "       bench_floor recv --port P --connections N --out DIR\n"
               "       bench_floor produce --bytes N\n",
               why.c_str());
  std::exit(2);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_floor: %s\n", what.c_str());
  std::exit(1);
}

long long Number(const char* text) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (!*text || *end || v < 0) Usage(std::string("bad number: ") + text);
  return v;
}

// What a short read or write of a pipe or file leaves is retried; EINTR too.
ssize_t ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) Die("write failed");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::vector<std::unique_ptr<platform::net::Conn>> Dial(uint16_t port, int n) {
  std::vector<std::unique_ptr<platform::net::Conn>> conns;
  for (int i = 0; i < n; ++i) {
    auto c = platform::net::Conn::Dial("127.0.0.1", port, std::chrono::seconds(5));
    if (!c) Die("dial: " + c.error().Text());
    conns.push_back(std::move(*c));
  }
  return conns;
}

int Send(uint16_t port, int connections, const std::vector<std::string>& files) {
  auto conns = Dial(port, connections);
  std::atomic<size_t> next_file{0};
  std::mutex shared_mu;  // one input shared by every connection
  int shared_fd = -1;
  if (files.size() == 1) {
    if (files[0] == "-") {
      shared_fd = 0;
#ifdef F_SETPIPE_SZ
      if (int now = fcntl(0, F_GETPIPE_SZ); now > 0 && now < static_cast<int>(kPiece)) {
        (void)fcntl(0, F_SETPIPE_SZ, static_cast<int>(kPiece));
      }
#endif
    } else {
      shared_fd = ::open(files[0].c_str(), O_RDONLY);
      if (shared_fd < 0) Die("open " + files[0]);
    }
  }
  std::vector<std::thread> threads;
  for (auto& conn : conns) {
    threads.emplace_back([&, c = conn.get()] {
      std::vector<char> buf(kPiece);
      auto send = [&](size_t n) {
        if (c->Write(std::string_view(buf.data(), n)).err) Die("socket write failed");
      };
      if (shared_fd >= 0) {
        for (;;) {
          ssize_t n;
          {
            std::lock_guard lock(shared_mu);
            n = ReadSome(shared_fd, buf.data(), buf.size());
          }
          if (n < 0) Die("read failed");
          if (n == 0) break;
          send(static_cast<size_t>(n));
        }
      } else {
        for (size_t i; (i = next_file++) < files.size();) {
          int fd = ::open(files[i].c_str(), O_RDONLY);
          if (fd < 0) Die("open " + files[i]);
          for (ssize_t n; (n = ReadSome(fd, buf.data(), buf.size())) != 0;) {
            if (n < 0) Die("read failed");
            send(static_cast<size_t>(n));
          }
          ::close(fd);
        }
      }
      if (c->Close()) Die("close failed");
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

int Recv(uint16_t port, int connections, const std::string& out) {
  auto conns = Dial(port, connections);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      std::string name = out + "/c" + std::to_string(i);
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) Die("create " + name);
      std::vector<char> buf(kPiece);
      for (;;) {
        // Fill the piece as far as the socket gives, so that the file sees
        // the same large writes as the tools make.
        size_t have = 0;
        base::Error err;
        while (have < buf.size()) {
          base::IoResult r = conns[static_cast<size_t>(i)]->Read(std::span<char>(buf.data() + have, buf.size() - have));
          have += r.n;
          if (r.err) {
            err = r.err;
            break;
          }
        }
        WriteAll(fd, buf.data(), have);
        if (err) {
          if (!base::Is(err, base::ErrEOF())) Die("socket read: " + err.Text());
          break;
        }
      }
      if (::close(fd) != 0) Die("close " + name);
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

int Produce(long long bytes) {
  std::vector<char> buf(kPiece, 'x');
  while (bytes > 0) {
    size_t n = static_cast<size_t>(std::min<long long>(bytes, static_cast<long long>(buf.size())));
    WriteAll(1, buf.data(), n);
    bytes -= static_cast<long long>(n);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Usage("a mode is required");
  std::string mode = argv[1];
  long long port = -1, connections = 1, bytes = -1;
  std::string out;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--port") port = Number(value());
    else if (a == "--connections") connections = Number(value());
    else if (a == "--out") out = value();
    else if (a == "--bytes") bytes = Number(value());
    else if (a.starts_with("--")) Usage("unknown option " + a);
    else files.push_back(a);
  }
  if (mode == "produce") {
    if (bytes < 0) Usage("produce needs --bytes");
    return Produce(bytes);
  }
  if (port <= 0 || port > 65535) Usage("--port is required");
  if (connections < 1) Usage("--connections must be at least 1");
  if (mode == "send") {
    if (files.empty()) Usage("send needs files");
    return Send(static_cast<uint16_t>(port), static_cast<int>(connections), files);
  }
  if (mode == "recv") {
    if (out.empty()) Usage("recv needs --out");
    return Recv(static_cast<uint16_t>(port), static_cast<int>(connections), out);
  }
  Usage("unknown mode " + mode);
}
