// Prompt() against real file descriptors: standard input replaced by a pipe,
// standard error by a file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/password/password.h"

namespace common::password {
namespace {

class Redirect {
 public:
  Redirect(int fd, int replacement) : fd_(fd), saved_(dup(fd)) { dup2(replacement, fd); }
  ~Redirect() {
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_, saved_;
};

std::string ReadFd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Prompt, FromAPipeLeavesWhatFollowsOnStandardInput) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const std::string input = "s3cret\n{\"_id\":1}";
  ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);

  char err_path[] = "/tmp/prompt_stderr_XXXXXX";
  int err = mkstemp(err_path);
  ASSERT_GE(err, 0);
  unlink(err_path);

  std::string password, rest;
  {
    Redirect stdin_to_pipe(STDIN_FILENO, in[0]);
    Redirect stderr_to_file(STDERR_FILENO, err);
    EXPECT_FALSE(IsTerminal());
    password = Prompt();
    rest = ReadFd(STDIN_FILENO);
  }
  close(in[0]);
  lseek(err, 0, SEEK_SET);
  std::string written = ReadFd(err);
  close(err);

  EXPECT_EQ(password, "s3cret");
  EXPECT_EQ(rest, "{\"_id\":1}");
  // The log line comes first (the logger also writes to standard error), then
  // the prompt without a line end, then the line end after the password.
  EXPECT_NE(written.find("\treading password from standard input\n"), std::string::npos) << written;
  EXPECT_TRUE(written.ends_with("\nEnter password:\n")) << written;
}

}  // namespace
}  // namespace common::password
