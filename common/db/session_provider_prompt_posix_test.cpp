// NewSessionProvider asks for a missing password on standard input, here a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/db/session_provider.h"

namespace common::db {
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

// Runs NewSessionProvider with `input` on standard input; returns the password
// it left in the options and what it left unread.
std::pair<std::string, std::string> Provide(std::vector<std::string> args, const std::string& input) {
  auto opts = options::New("zarvodump", "[options]", {true, true, true});
  EXPECT_TRUE(opts->Parse(std::span<const std::string>(args)));
  int in[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  int devnull = open("/dev/null", O_WRONLY);
  std::string rest;
  {
    Redirect stdin_to_pipe(STDIN_FILENO, in[0]);
    Redirect quiet(STDERR_FILENO, devnull);
    // Nothing listens on port 1: the provider must not dial.
    opts->Connection->Port = "1";
    auto provider = NewSessionProvider(*opts);
    EXPECT_TRUE(provider) << provider.error().Text();
    char buf[64];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
  }
  close(in[0]);
  close(devnull);
  return {opts->Auth->Password, rest};
}

TEST(NewSessionProvider, PromptsOnceForAMissingPassword) {
  struct Case {
    std::vector<std::string> args;
    std::string password, rest;
  };
  const Case cases[] = {
      {{"-u", "ann"}, "s3cret", "second\n"},
      {{"-u", "ann", "-p", "given"}, "given", "s3cret\nsecond\n"},
      {{"-u", "ann", "--authenticationMechanism", "ZARVODB-X509"}, "", "s3cret\nsecond\n"},
      {{"-u", "ann@REALM", "--authenticationMechanism", "GSSAPI"}, "", "s3cret\nsecond\n"},
      {{}, "", "s3cret\nsecond\n"},
  };
  for (const auto& c : cases) {
    auto [password, rest] = Provide(c.args, "s3cret\nsecond\n");
    EXPECT_EQ(password, c.password) << c.args.size();
    EXPECT_EQ(rest, c.rest) << c.args.size();
  }
}

}  // namespace
}  // namespace common::db
