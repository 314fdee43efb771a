// The built zarvorestore started with standard streams closed: no descriptor
// of a closed stream may go to the server connection. A closed standard
// error or output changes nothing but the log; reading a closed standard
// input fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "zarvorestore/main/e2e_harness.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::BSONBytes;
using testing::Docs;
using testing::EndToEnd;

class ClosedStreams : public EndToEnd {
 protected:
  // Runs the tool in the test's folder with the standard streams named in
  // `closed` ("0", "1", "2") closed; the others are /dev/null, and standard
  // error a file whose text goes to log_. A tool that has not ended after a
  // minute (one reading its own server connection waits for ever) is killed:
  // status -1.
  int RunClosed(const std::string& closed, std::vector<std::string> args) {
    args = WithServer(std::move(args));
    const std::string binary = ZARVORESTORE_BINARY;
    const std::string errPath = dir_.Path("stderr.txt");
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      const char* paths[] = {"/dev/null", "/dev/null", errPath.c_str()};
      const int flags[] = {O_RDONLY, O_WRONLY, O_WRONLY | O_CREAT | O_TRUNC};
      for (int fd = 0; fd < 3; ++fd) {
        if (closed.find(static_cast<char>('0' + fd)) != std::string::npos) {
          close(fd);
          continue;
        }
        int opened = open(paths[fd], flags[fd], 0644);
        if (opened < 0 || dup2(opened, fd) < 0) _exit(126);
        if (opened != fd) close(opened);
      }
      if (chdir(dir_.Path().c_str()) != 0) _exit(127);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    int status = -1, st = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (waitpid(pid, &st, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        st = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (st != -1) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::ifstream in(errPath);
    std::stringstream text;
    text << in.rdbuf();
    log_ = text.str();
    unlink(errPath.c_str());
    return status;
  }
};

TEST_F(ClosedStreams, RestoresWithAClosedStreamOrFailsReadingAClosedInput) {
  dir_.Write("dump/shop/orders.bson", BSONBytes(Docs(300)));
  dir_.Write("dump/logs/lines.bson", BSONBytes(Docs(3)));
  struct Case {
    std::string closed;
    std::vector<std::string> args;
    int status;
    std::string logged;  // a part of the log, when standard error is open
  };
  const Case cases[] = {
      {"2", {"--drop"}, 0, ""},
      {"0", {"--drop"}, 0, "\tdone\n"},
      {"1", {"--drop"}, 0, "\tdone\n"},
      {"012", {"--drop"}, 0, ""},
      {"0", {"--archive"}, 1, "Failed: I/O failure reading beginning of archive: read /dev/stdin: Bad file descriptor"},
      {"0",
       {"-d", "in", "-c", "piped", "-"},
       1,
       "error restoring from -: reading bson input: read /dev/stdin: Bad file descriptor"},
      {"02", {"--archive"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("closed " + c.closed + ": " + c.args[0]);
    ASSERT_TRUE(session_->Run("shop", bson::D{{"dropDatabase", 1}}));
    ASSERT_TRUE(session_->Run("logs", bson::D{{"dropDatabase", 1}}));
    EXPECT_EQ(RunClosed(c.closed, c.args), c.status) << log_;
    if (c.closed.find('2') != std::string::npos) {
      EXPECT_EQ(log_, "");
    } else {
      EXPECT_TRUE(Logged(c.logged)) << log_;
    }
    if (c.status == 0) {
      EXPECT_EQ(Count("shop", "orders"), 300);
      EXPECT_EQ(Count("logs", "lines"), 3);
    } else {
      EXPECT_EQ(Count("in", "piped"), 0);
    }
  }
}

}  // namespace
}  // namespace zarvorestore
