// The end-to-end tests' harness: the built zarvorestore run against the
// stand-in server, with what the server then holds read back through the
// driver.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver/driver.h"
#include "testserver/harness.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore::testing {

// The user, with a group of the same number, that a tool limited in threads
// runs as: one of its own for each test process, whom nothing else on the
// machine runs as. The limit counts every thread of the user machine-wide:
// under a shared user (nobody) any other process of it, another test's tool
// say, takes from it.
inline uid_t ThreadLimitedUser() { return static_cast<uid_t>(200000 + getpid()); }

// A running zarvorestore with its standard input and error as pipes.
class Tool {
 public:
  // With maxThreads above 0 (run as root only), the tool runs as
  // ThreadLimitedUser(), who may then have no more than that many threads at
  // once. With addressSpace above 0 its address space is limited to that many
  // bytes, and each of its threads' stacks to 256 KiB, so that what runs out
  // is the memory its buffers ask for (not for a build whose sanitizer
  // reserves more than that at start).
  Tool(const std::vector<std::string>& args, const std::string& cwd, int maxThreads = 0, size_t addressSpace = 0) {
    const uid_t limitedUser = ThreadLimitedUser();
    int in[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(err[1], 2);
      close(in[0]);
      close(in[1]);
      close(err[0]);
      close(err[1]);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      // Another build of the tool may be put under the same tests.
      const char* binary = getenv("ZARVORESTORE_UNDER_TEST");
      if (!binary || !*binary) binary = ZARVORESTORE_BINARY;
      std::vector<char*> argv{const_cast<char*>(binary)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      if (addressSpace > 0) {
        rlimit stack{256 << 10, 256 << 10};
        rlimit space{addressSpace, addressSpace};
        if (setrlimit(RLIMIT_STACK, &stack) != 0 || setrlimit(RLIMIT_AS, &space) != 0) _exit(126);
      }
      if (maxThreads > 0) {
        // The binary is opened while still root: the checkout may sit in a
        // folder the user cannot enter.
        int exe = open(binary, O_RDONLY);
        rlimit limit{static_cast<rlim_t>(maxThreads), static_cast<rlim_t>(maxThreads)};
        if (exe < 0 || setgroups(0, nullptr) != 0 || setgid(limitedUser) != 0 || setuid(limitedUser) != 0 ||
            setrlimit(RLIMIT_NPROC, &limit) != 0) {
          _exit(126);
        }
        fexecve(exe, argv.data(), environ);
        _exit(127);
      }
      execv(binary, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(err[1]);
    in_ = in[1];
    err_ = err[0];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(err_, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Tool() {
    if (pid_ > 0 && status_ < 0) kill(pid_, SIGKILL);
    if (reader_.joinable()) Wait();
  }
  void Write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = write(in_, bytes.data() + off, bytes.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Whether the tool still runs; once it has ended it is reaped, and Wait
  // gives its status.
  bool Running() {
    if (status_ >= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = Status(st);
    return false;
  }
  int Wait() {
    CloseInput();
    if (status_ < 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = Status(st);
    }
    if (reader_.joinable()) {
      reader_.join();
      close(err_);
    }
    return status_;
  }
  // What the tool has written to its standard error so far; safe to call
  // while it runs.
  std::string Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

 private:
  static int Status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

  pid_t pid_ = -1;
  int in_ = -1, err_ = -1;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string log_;
};

// Polls `done` every few milliseconds until it holds or ten seconds have
// passed; returns whether it held.
inline bool WaitUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({"--enable-test-commands"}); }

  void StartServer(const std::vector<std::string>& args) {
    auto s = testserver::Process::Start(args);
    ASSERT_TRUE(s) << s.error().Text();
    server_.emplace(std::move(*s));
    driver::DialInfo info;
    info.addrs = {server_->Address()};
    info.timeout = std::chrono::seconds(5);
    info.direct = true;
    auto session = driver::Dial(info);
    ASSERT_TRUE(session) << session.error().Text();
    session_.emplace(std::move(*session));
  }

  // The tool's command line with the server's address in front.
  std::vector<std::string> WithServer(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--host", "127.0.0.1", "--port", std::to_string(server_->Port())});
    return args;
  }

  // Runs the tool to its end with the server's address added; the standard
  // input gets `input`.
  int RunTool(std::vector<std::string> args, const std::string& input = "") {
    Tool tool(WithServer(std::move(args)), dir_.Path());
    tool.Write(input);
    int status = tool.Wait();
    log_ = tool.Log();
    return status;
  }

  int64_t Count(const std::string& db, const std::string& c) {
    auto n = session_->C(db, c).Count();
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  }
  std::vector<std::string> Collections(const std::string& db) {
    auto names = session_->CollectionNames(db);
    EXPECT_TRUE(names);
    return names ? *names : std::vector<std::string>{};
  }
  void Insert(const std::string& db, const std::string& c, const std::vector<bson::D>& docs) {
    for (const auto& d : docs) ASSERT_FALSE(session_->C(db, c).Insert(d));
  }
  // The commands the server was sent since the log was last cleared, of
  // one name, or all of them.
  std::vector<bson::D> Sent(const std::string& name = "") {
    auto reply = session_->Run("admin", bson::D{{"getCommandLog", 1}});
    EXPECT_TRUE(reply) << reply.error().Text();
    if (!reply) return {};
    std::vector<bson::D> out;
    for (const auto& e : *bson::Lookup(*reply, "commands")->Get<bson::A>()) {
      const auto& cmd = *bson::Lookup(*e.Get<bson::D>(), "command")->Get<bson::D>();
      if (!name.empty() && (cmd.empty() || cmd[0].key != name)) continue;
      bson::D own;  // without what the driver adds ("$db", ...)
      for (const auto& f : cmd) {
        if (!f.key.starts_with("$") && f.key != "lsid") own.push_back(f);
      }
      out.push_back(std::move(own));
    }
    return out;
  }
  void ClearSent() { ASSERT_TRUE(session_->Run("admin", bson::D{{"getCommandLog", 1}, {"clear", true}})); }
  bool Logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  TempDir dir_;
  std::optional<testserver::Process> server_;
  std::optional<driver::Session> session_;
  std::string log_;
};

}  // namespace zarvorestore::testing
