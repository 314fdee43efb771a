// Each case runs in a child process started with some standard streams
// closed; the child reports what it found on a pipe of its own.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/stdstreams/stdstreams.h"

namespace platform::stdstreams {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// What the child finds after HoldClosedStreams, as lines of faults ("" when
// all is well). report is a descriptor above 2.
std::string CheckInChild(bool in, bool out, bool err) {
  std::string faults;
  auto fault = [&](const std::string& what) { faults += what + "\n"; };
  HoldClosedStreams();
  HoldClosedStreams();  // a second call finds nothing to do
  for (int fd : {0, 1, 2}) {
    if (fcntl(fd, F_GETFD) == -1) fault("descriptor " + std::to_string(fd) + " is still closed");
  }
  // The next socket and file get numbers above the standard streams.
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0 || sockets[0] < 3 || sockets[1] < 3) {
    fault("a socket took a standard stream's number");
  }
  int file = open("/dev/null", O_RDWR);
  if (file < 3) fault("a file took a standard stream's number");
  char byte = 'x';
  if (in) {
    errno = 0;
    if (read(0, &byte, 1) != -1 || errno != EBADF) fault("a read of the closed standard input did not fail as closed");
  }
  if (out) {
    errno = 0;
    if (write(1, "x", 1) != -1 || errno != EBADF) fault("a write to the closed standard output did not fail as closed");
    if (std::fputs("through stdio", stdout) != EOF && std::fflush(stdout) == 0) {
      fault("a stdio write to the closed standard output succeeded");
    }
  } else if (write(1, "out", 3) != 3) {
    fault("the open standard output no longer writes");
  }
  if (err) {
    errno = 0;
    if (write(2, "x", 1) != -1 || errno != EBADF) fault("a write to the closed standard error did not fail as closed");
  } else if (write(2, "err", 3) != 3) {
    fault("the open standard error no longer writes");
  }
  // Nothing written to a closed stream reached the socket that would have
  // taken its number.
  if (recv(sockets[1], &byte, 1, MSG_DONTWAIT) != -1) fault("the socket received bytes meant for a standard stream");
  return faults;
}

TEST(HoldClosedStreams, ClosedStreamsStayTakenAndFailAsClosed) {
  struct Case {
    bool in, out, err;
  };
  const Case cases[] = {{false, false, false}, {true, false, false}, {false, true, false},
                        {false, false, true},  {true, true, true},   {false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "closed: in " << c.in << ", out " << c.out << ", err " << c.err);
    int report[2], out[2], err[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {out[0], out[1], err[0], err[1], report[0]}) close(fd);
      if (c.in) close(0);
      if (c.out) close(1);
      if (c.err) close(2);
      std::string faults = CheckInChild(c.in, c.out, c.err);
      if (write(report[1], faults.data(), faults.size()) != static_cast<ssize_t>(faults.size())) _exit(2);
      _exit(0);
    }
    for (int fd : {report[1], out[1], err[1]}) close(fd);
    std::string faults = ReadAll(report[0]);
    std::string got_out = ReadAll(out[0]), got_err = ReadAll(err[0]);
    for (int fd : {report[0], out[0], err[0]}) close(fd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(faults, "");
    EXPECT_EQ(got_out, c.out ? "" : "out");
    EXPECT_EQ(got_err, c.err ? "" : "err");
  }
}

}  // namespace
}  // namespace platform::stdstreams
