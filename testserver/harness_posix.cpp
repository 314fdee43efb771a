/*
 * Forks and execs the server, reads its port from a pipe on the child's standard output, and owns
 * the child until Stop kills and reaps it. Start records the pid before it knows the port, so a
 * bad port report also stops the child through the destructor. A move leaves -1 behind, so two
 * objects never own one child.
 */
#include "testserver/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/format.h"

namespace testserver {

const char* Process::BinaryPath() { return TESTSERVER_BINARY; }

std::expected<Process, base::Error> Process::Start(const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{BinaryPath(), "--port", "0"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers borrow from argv_s, which must not change before execv.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::Errorf("pipe: %s", std::strerror(errno)));
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::unexpected(base::Errorf("fork: %s", std::strerror(errno)));
  }
  if (pid == 0) {
    // The copy made by dup2 lacks the close-on-exec flag, so it survives execv while both original
    // pipe ends close.
    dup2(fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held this end open, read would never see end of file if the child died
  // silently.
  close(fds[1]);
  Process p;
  p.pid_ = pid;
  // The first line of the child's output is its port.
  std::string line;
  char c;
  while (true) {
    ssize_t n = read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  close(fds[0]);
  char* end = nullptr;
  long port = std::strtol(line.c_str(), &end, 10);
  if (line.empty() || *end || port <= 0 || port > 65535) {
    return std::unexpected(base::Errorf("testserver %v did not report its port (got %q)", argv_s, line));
  }
  p.port_ = static_cast<uint16_t>(port);
  return p;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(std::exchange(other.port_, 0)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

Process::~Process() { Stop(); }

std::string Process::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void Process::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace testserver
