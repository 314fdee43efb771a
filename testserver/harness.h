// Starts the stand-in server as a child process for tests: on a free loopback
// port, with the given options, and kills and reaps it when the Process goes
// away.
//
//   auto server = testserver::Process::Start({"--replSet", "rs0"});
//   ASSERT_TRUE(server) << server.error().Text();
//   Dial("127.0.0.1", server->Port());
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/error.h"

namespace testserver {

class Process {
 public:
  // Runs the testserver binary with "--port 0" and args, and waits for the
  // port it prints.
  static std::expected<Process, base::Error> Start(const std::vector<std::string>& args = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // Stop()

  uint16_t Port() const { return port_; }
  // The server's process id (-1 once stopped), for benchmarks that account
  // for its CPU time.
  int Pid() const { return pid_; }
  // "127.0.0.1:<port>".
  std::string Address() const;
  // Kills the server and waits for it. Idempotent.
  void Stop();

  // Path of the testserver binary the harness starts.
  static const char* BinaryPath();

 private:
  Process() = default;
  int pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testserver
