// Helpers of the dump's end-to-end tests: a temporary folder, a running
// program (zarvodump or zarvorestore) with its output captured, and a
// stand-in server with a driver session on it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/gzip.h"
#include "base/io.h"
#include "platform/bson/codec.h"
#include "platform/driver/driver.h"
#include "testserver/harness.h"

namespace zarvodump::testing {

namespace fs = std::filesystem;

// A folder removed again at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("zarvodump_test_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Path(const std::string& rel = "") const { return rel.empty() ? path_.string() : (path_ / rel).string(); }
  std::string Write(const std::string& rel, const std::string& bytes) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

 private:
  fs::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Gunzip(const std::string& bytes) {
  base::StringReader in(bytes);
  base::GzipReader gz(in);
  auto all = base::ReadAll(gz);
  EXPECT_TRUE(all) << all.error().Text();
  return all ? *all : "";
}

// The documents of a BSON data file's bytes.
inline std::vector<bson::D> Docs(std::string_view bytes) {
  std::vector<bson::D> out;
  while (bytes.size() >= 4) {
    auto n = static_cast<size_t>(*bson::DocumentLength(bytes));
    if (n < 5 || n > bytes.size()) {
      ADD_FAILURE() << "cut document";
      break;
    }
    auto d = bson::UnmarshalD(bytes.substr(0, n));
    EXPECT_TRUE(d) << d.error().Text();
    if (d) out.push_back(std::move(*d));
    bytes.remove_prefix(n);
  }
  EXPECT_TRUE(bytes.empty());
  return out;
}

// Every regular file under root, by its path relative to root.
inline std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadFile(e.path().string());
  }
  return out;
}

// The arguments followed by more.
inline std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The relative paths of a file listing (as Files returns it), in order.
inline std::vector<std::string> Names(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [k, v] : files) out.push_back(k);
  return out;
}

// A program run with its standard output and error captured. stdoutPath
// names a file to take its standard output instead (for example /dev/full),
// kClosedPipe for a pipe whose reading end is closed at once, or kUnreadPipe
// for a pipe that nobody reads (StdoutPipe gives its reading end); stdinPath
// names a file (or a named pipe) to read standard input from instead of
// /dev/null. With maxThreads above 0 (run as root only) the program runs as
// a user of its own, who may then have no more than that many threads at once.
// With addressSpace above 0 the program's address space is limited to that
// many bytes, and each of its threads' stacks to 256 KiB, so that what runs
// out is the memory its buffers ask for (not for a build whose sanitizer
// reserves more than that at start).
inline const std::string kClosedPipe = "<closed pipe>";
inline const std::string kUnreadPipe = "<unread pipe>";
class Program {
 public:
  Program(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
          const std::string& stdoutPath = "", const std::string& stdinPath = "", int maxThreads = 0,
          size_t addressSpace = 0) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      if (!stdoutPath.empty() && stdoutPath != kClosedPipe && stdoutPath != kUnreadPipe) {
        int fd = open(stdoutPath.c_str(), O_WRONLY);
        if (fd < 0) _exit(126);
        dup2(fd, 1);
      } else {
        dup2(out[1], 1);
      }
      dup2(err[1], 2);
      close(out[0]);
      close(out[1]);
      close(err[0]);
      close(err[1]);
      int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
      if (in < 0) _exit(126);
      dup2(in, 0);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      if (addressSpace > 0) {
        rlimit stack{256 << 10, 256 << 10};
        rlimit space{addressSpace, addressSpace};
        if (setrlimit(RLIMIT_STACK, &stack) != 0 || setrlimit(RLIMIT_AS, &space) != 0) _exit(126);
      }
      if (maxThreads > 0) {
        // The binary is opened while still root: the checkout may sit in a
        // folder that user cannot enter.
        int exe = open(binary.c_str(), O_RDONLY);
        rlimit limit{static_cast<rlim_t>(maxThreads), static_cast<rlim_t>(maxThreads)};
        // A user of its own for each test process (the limit counts every
        // thread of the user on the machine: any other process of nobody's
        // would take from it).
        const uid_t user = static_cast<uid_t>(200000 + getppid());
        if (exe < 0 || setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0 ||
            setrlimit(RLIMIT_NPROC, &limit) != 0) {
          _exit(126);
        }
        fexecve(exe, argv.data(), environ);
        _exit(127);
      }
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (stdoutPath == kClosedPipe) close(out_);
    else if (stdoutPath == kUnreadPipe) unread_ = out_;
    else readers_.emplace_back([this] { drain(out_, stdout_); });
    readers_.emplace_back([this] { drain(err_, stderr_); });
  }
  ~Program() {
    if (status_ < 0) kill(pid_, SIGKILL);
    Wait();
  }
  void Signal(int sig) { kill(pid_, sig); }
  int Wait() {
    if (status_ < 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
    if (unread_ >= 0) close(unread_);
    unread_ = -1;
    return status_;
  }
  // The reading end of a kUnreadPipe, open until the program has ended.
  int StdoutPipe() const { return unread_; }
  std::string Out() const {
    std::lock_guard lock(mu_);
    return stdout_;
  }
  std::string Err() const {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  bool Logged(const std::string& text) const { return Err().find(text) != std::string::npos; }
  // Whether the program has ended (its status is then collected).
  bool Ended() {
    if (status_ >= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }
  // Waits up to 30 seconds for the text in the log.
  bool WaitForLog(const std::string& text) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Logged(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  void drain(int fd, std::string& into) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int unread_ = -1;
  int status_ = -1;
  std::vector<std::thread> readers_;
  mutable std::mutex mu_;
  std::string stdout_, stderr_;
};

// A stand-in server and a driver session on it.
class Server {
 public:
  explicit Server(const std::vector<std::string>& args = {}) {
    auto s = testserver::Process::Start(args);
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return;
    }
    process_.emplace(std::move(*s));
    driver::DialInfo info;
    info.addrs = {process_->Address()};
    info.direct = true;
    auto session = driver::Dial(info);
    if (!session) {
      ADD_FAILURE() << session.error().Text();
      return;
    }
    session_.emplace(std::move(*session));
  }
  bool ok() const { return session_.has_value(); }
  std::string Port() const { return std::to_string(process_->Port()); }
  driver::Session& S() { return *session_; }

  void Insert(const std::string& db, const std::string& c, const bson::D& doc) {
    base::Error err = S().C(db, c).Insert(doc);
    ASSERT_FALSE(err) << err.Text();
  }
  void Command(const std::string& db, const bson::D& cmd) {
    auto r = S().Run(db, cmd);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The documents of a collection in natural order.
  std::vector<bson::D> All(const std::string& db, const std::string& c) {
    std::vector<bson::D> out;
    driver::Cursor cursor = S().C(db, c).Find().Sort({"$natural"}).Iter();
    bson::D d;
    while (cursor.Next(d)) out.push_back(d);
    EXPECT_FALSE(cursor.Err()) << cursor.Err().Text();
    return out;
  }

 private:
  std::optional<testserver::Process> process_;
  std::optional<driver::Session> session_;
};

}  // namespace zarvodump::testing
