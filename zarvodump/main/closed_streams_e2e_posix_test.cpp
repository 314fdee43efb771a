// The built zarvodump started with standard streams closed: no descriptor of
// a closed stream may go to the server connection or a file. A closed
// standard error loses the log and nothing else; standard output closed
// fails an archive or a collection meant for it, and nothing is written
// anywhere else.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "zarvodump/main/testing_tool.h"

namespace zarvodump {
namespace {

using testing::Files;
using testing::Program;
using testing::Server;
using testing::TempDir;
using testing::With;

const std::string kDump = ZARVODUMP_BINARY;

// zarvodump with the standard streams named in `closed` ("0", "1", "2")
// closed, through the shell's redirections.
std::vector<std::string> ClosedStreams(const std::string& closed, const std::vector<std::string>& args) {
  std::string redirections;
  if (closed.find('0') != std::string::npos) redirections += " <&-";
  if (closed.find('1') != std::string::npos) redirections += " >&-";
  if (closed.find('2') != std::string::npos) redirections += " 2>&-";
  return With({"-c", "exec \"$0\" \"$@\"" + redirections, kDump}, args);
}

// The program's status, or -1 after killing it when it has not ended in a
// minute (a tool reading from its own server connection waits for ever).
int WaitAtMostAMinute(Program& p) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!p.Ended()) {
    if (std::chrono::steady_clock::now() > deadline) {
      p.Signal(SIGKILL);
      p.Wait();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return p.Wait();
}

TEST(ClosedStreams, DumpsWithAClosedStreamOrFailsWhenItsOutputIsClosed) {
  Server server;
  ASSERT_TRUE(server.ok());
  for (int i = 0; i < 3; ++i) server.Insert("d", "c", {{"_id", i}, {"text", std::string(100, 'c')}});
  for (int i = 0; i < 2; ++i) server.Insert("d", "e", {{"_id", i}});
  TempDir reference;
  {
    Program p(kDump, {"--port", server.Port(), "--out", "out"}, reference.Path());
    ASSERT_EQ(p.Wait(), 0) << p.Err();
  }
  const auto want = Files(reference.Path("out"));
  ASSERT_TRUE(want.contains("d/c.bson") && want.contains("d/e.bson"));

  struct Case {
    std::string closed;
    std::vector<std::string> args;
    int status;
    std::string logged;  // a part of the log, when standard error is open
  };
  const Case cases[] = {
      {"2", {"--out", "out"}, 0, ""},
      {"0", {"--out", "out"}, 0, "done dumping d.c (3 documents)"},
      {"1", {"--out", "out"}, 0, "done dumping d.c (3 documents)"},
      {"012", {"--out", "out"}, 0, ""},
      {"1", {"--archive"}, 1, "Failed: error writing metadata into archive: write /dev/stdout: Bad file descriptor"},
      {"1",
       {"--out", "-", "-d", "d", "-c", "c"},
       1,
       "Failed: error writing to file: write /dev/stdout: Bad file descriptor"},
      {"12", {"--archive"}, 1, ""},
      {"12", {"--archive", "--gzip"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("closed " + c.closed + ": " + c.args[0]);
    TempDir dir;
    Program p("/bin/sh", ClosedStreams(c.closed, With({"--port", server.Port()}, c.args)), dir.Path());
    EXPECT_EQ(WaitAtMostAMinute(p), c.status) << p.Err();
    if (c.closed.find('2') != std::string::npos) {
      EXPECT_EQ(p.Err(), "");
    } else {
      EXPECT_TRUE(p.Logged(c.logged)) << p.Err();
    }
    if (c.status == 0) {
      EXPECT_EQ(Files(dir.Path("out")), want);
    } else {
      // Nothing went anywhere else: no file, and no byte into the server
      // connection, which would have failed the dump otherwise.
      EXPECT_TRUE(Files(dir.Path()).empty());
    }
  }
  // The server still answers: none of the runs sent it broken messages that
  // would have ended it.
  server.Insert("d", "c", {{"_id", 3}});
}

// Help and version text that cannot be written (a full device) is a failed
// run in both tools: status 1, and why on standard error. Before, both ended
// with status 0 having written nothing.
TEST(ClosedStreams, HelpOrVersionThatCannotBeWrittenFails) {
  for (const std::string& binary : {kDump, std::string(ZARVORESTORE_BINARY)}) {
    for (const std::string option : {"--help", "--version"}) {
      SCOPED_TRACE(binary + " " + option);
      Program full(binary, {option}, "/", "/dev/full");
      EXPECT_EQ(full.Wait(), 1) << full.Err();
      EXPECT_TRUE(full.Logged("Failed: cannot write the " + option.substr(2) + ": ")) << full.Err();
      Program written(binary, {option}, "/");
      EXPECT_EQ(written.Wait(), 0) << written.Err();
      EXPECT_FALSE(written.Out().empty());
      EXPECT_EQ(written.Err(), "");
    }
  }
}

}  // namespace
}  // namespace zarvodump
