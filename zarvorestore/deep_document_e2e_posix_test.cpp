// End-to-end: documents nested as deep as a document may be go through the
// built zarvorestore into the stand-in server, out again through zarvodump and
// back through zarvorestore into a second server, unchanged. The dump reads
// them from cursor replies that wrap each document three levels deep.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/bson/codec.h"
#include "platform/driver/driver.h"
#include "testserver/harness.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::TempDir;

// {_id: id, d: {d: ... {x: 1}}} with `levels` levels below the top.
std::string Nested(int id, int levels) {
  bson::D inner{{"x", 1}};
  for (int i = 1; i < levels; ++i) inner = bson::D{{"d", std::move(inner)}};
  return *bson::Marshal(bson::D{{"_id", id}, {"d", std::move(inner)}});
}

struct Outcome {
  int status = -1;
  std::string log;
};

Outcome RunTool(const char* binary, std::vector<std::string> args, const testserver::Process& server,
                const TempDir& dir) {
  args.insert(args.begin(), {binary, "--host", "127.0.0.1", "--port", std::to_string(server.Port())});
  std::string logPath = dir.Path("tool.log");
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int err = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0) _exit(127);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary, argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  std::ostringstream text;
  text << std::ifstream(logPath).rdbuf();
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), text.str()};
}

std::string ReadFile(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

TEST(DeepDocuments, DumpAndRestoreKeepDocumentsNestedAsDeepAsAllowed) {
  // Deep documents in the first batch of the dump's cursor and in a later
  // one (the first batch holds 101 documents).
  std::string data;
  for (int i = 0; i < 150; ++i) {
    int levels = i < 3 ? bson::kMaxNesting - i : (i >= 147 ? bson::kMaxNesting - (149 - i) : 1);
    data += Nested(i, levels);
  }
  TempDir dir;
  dir.Write("in/deep/c.bson", data);
  auto first = testserver::Process::Start();
  auto second = testserver::Process::Start();
  ASSERT_TRUE(first && second);

  Outcome load = RunTool(ZARVORESTORE_BINARY, {"--dir=" + dir.Path("in")}, *first, dir);
  ASSERT_EQ(load.status, 0) << load.log;
  Outcome dump = RunTool(ZARVODUMP_BINARY, {"--out=" + dir.Path("out")}, *first, dir);
  ASSERT_EQ(dump.status, 0) << dump.log;
  EXPECT_EQ(ReadFile(dir.Path("out/deep/c.bson")), data);
  Outcome restore = RunTool(ZARVORESTORE_BINARY, {"--dir=" + dir.Path("out")}, *second, dir);
  ASSERT_EQ(restore.status, 0) << restore.log;
  EXPECT_NE(restore.log.find("finished restoring deep.c (150 documents)"), std::string::npos) << restore.log;

  // What the second server holds, read back through a cursor.
  driver::DialInfo info;
  info.addrs = {second->Address()};
  info.timeout = std::chrono::seconds(5);
  info.direct = true;
  auto session = driver::Dial(info);
  ASSERT_TRUE(session) << session.error().Text();
  auto cursor = session->C("deep", "c").Find().Sort({"_id"}).Iter();
  std::string back;
  while (auto doc = cursor.NextRaw()) back += *doc;
  EXPECT_FALSE(cursor.Err()) << cursor.Err().Text();
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace zarvorestore
