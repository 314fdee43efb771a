// The console layer on a pseudo-terminal standing in for the user's console.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/console/console.h"

namespace platform {
namespace {

class PseudoTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    saved_stdin_ = dup(STDIN_FILENO);
    dup2(slave_, STDIN_FILENO);
  }
  void TearDown() override {
    dup2(saved_stdin_, STDIN_FILENO);
    close(saved_stdin_);
    close(slave_);
    close(master_);
  }

  bool EchoOn() {
    termios t;
    tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }

  // Whatever the terminal sent back to the "screen" within a short wait.
  std::string Screen() {
    std::string out;
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      char buf[64];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  int master_ = -1, slave_ = -1, saved_stdin_ = -1;
};

TEST_F(PseudoTerminal, ReadsALineWithoutEchoAndRestoresTheTerminal) {
  EXPECT_TRUE(StdinIsTerminal());
  ASSERT_TRUE(EchoOn());

  std::string line;
  std::thread reader([&] { line = ReadConsoleLineNoEcho(); });
  // Type only once the terminal is switched, as a user would after the prompt.
  while (EchoOn()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string typed =
      "pa\x7fss\bs\r"
      "after\n";
  ASSERT_EQ(write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  reader.join();

  EXPECT_EQ(line, "pss");
  EXPECT_EQ(Screen(), "") << "nothing typed is shown";
  EXPECT_TRUE(EchoOn()) << "echo is back on";
  pollfd p{slave_, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, 1000), 0);
  char rest[16];
  ssize_t n = read(slave_, rest, sizeof rest);
  EXPECT_EQ(std::string(rest, n > 0 ? static_cast<size_t>(n) : 0), "after\n")
      << "input typed after the password stays readable";
}

TEST_F(PseudoTerminal, RestoreConsoleUndoesAPromptThatIsStillWaiting) {
  // Nothing to undo without a prompt: the terminal is left as it is.
  termios t;
  ASSERT_EQ(tcgetattr(slave_, &t), 0);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);
  RestoreConsole();
  EXPECT_FALSE(EchoOn());
  t.c_lflag |= ECHO;
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &t), 0);

  // An interrupt at the prompt: the process would end here, with echo back.
  std::thread reader([] { ReadConsoleLineNoEcho(); });
  while (EchoOn()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RestoreConsole();
  EXPECT_TRUE(EchoOn());
  ASSERT_EQ(write(master_, "\n", 1), 1);
  reader.join();
  EXPECT_TRUE(EchoOn());
}

TEST(StdinIsTerminal, PipeIsNot) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int saved = dup(STDIN_FILENO);
  dup2(p[0], STDIN_FILENO);
  EXPECT_FALSE(StdinIsTerminal());
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace platform
