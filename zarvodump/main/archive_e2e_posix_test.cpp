// End-to-end tests of archive dumps: the built zarvodump against the stand-in
// server, its archive read back by the built zarvorestore into a second
// server, and that server dumped again. Two archives are compared by what a
// restore takes from them: the prelude's entries with their metadata, and
// each namespace's document bytes and end-block checksum.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/gzip.h"
#include "base/io.h"
#include "common/archive/crc64.h"
#include "common/archive/parser.h"
#include "common/archive/prelude.h"
#include "common/archive/records.h"
#include "platform/driver/driver.h"
#include "testserver/harness.h"
#include "zarvodump/main/archive_content.h"
#include "zarvodump/main/testing_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarvodump::testing::ArchiveContent;
using zarvodump::testing::Parse;
using zarvodump::testing::ReadFile;
using zarvodump::testing::TempDir;

// One run of a built tool. Standard input and output are the given
// descriptors (-1: /dev/null); standard error is collected.
class Tool {
 public:
  Tool(const char* binary, const std::vector<std::string>& args, int in_fd = -1, int out_fd = -1) {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(in_fd >= 0 ? in_fd : null, 0);
      dup2(out_fd >= 0 ? out_fd : null, 1);
      dup2(err[1], 2);
      for (int fd = 3; fd < 256; ++fd) close(fd);
      std::vector<char*> argv{const_cast<char*>(binary)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary, argv.data());
      _exit(127);
    }
    close(err[1]);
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
    if (status_ < 0) kill(pid_, SIGKILL);
    Wait();
  }
  int Wait() {
    if (status_ < 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (reader_.joinable()) {
      reader_.join();
      close(err_);
    }
    return status_;
  }
  void Signal(int sig) { kill(pid_, sig); }
  std::string Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  // Waits up to the time-out for a text in the log.
  bool WaitForLog(const std::string& text, std::chrono::seconds timeout = 60s) const {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (Logged(text)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string log_;
};

std::vector<std::string> Server(const testserver::Process& server, std::vector<std::string> args) {
  args.insert(args.begin(), {"--host", "127.0.0.1", "--port", std::to_string(server.Port())});
  return args;
}

using Names = std::vector<std::string>;

class ArchiveE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testserver::Process::Start({"--load-sample", "100"});
    ASSERT_TRUE(s) << s.error().Text();
    source_server = new testserver::Process(std::move(*s));
  }
  static void TearDownTestSuite() {
    delete source_server;
    source_server = nullptr;
  }

  // Dumps a server into an archive file and parses it.
  ArchiveContent DumpToFile(const testserver::Process& server, const std::string& path,
                            std::vector<std::string> extra = {}) {
    extra.push_back("--archive=" + path);
    Tool dump(ZARVODUMP_BINARY, Server(server, extra));
    EXPECT_EQ(dump.Wait(), 0) << dump.Log();
    return Parse(ReadFile(path));
  }

  static testserver::Process* source_server;
  TempDir dir_;
};

testserver::Process* ArchiveE2ETest::source_server = nullptr;

// The source dumped into a file, a directory and a pipe, plain and under
// --gzip; each restored into a fresh server (keeping the insertion order) and
// that server dumped again: both archives carry the same metadata (options and
// indexes), documents and checksums, users and roles included.
TEST_F(ArchiveE2ETest, RoundTripThroughFileDirectoryAndPipe) {
  ArchiveContent reference = DumpToFile(*source_server, dir_.Path("reference"), {"-j", "3"});
  ASSERT_TRUE(reference.err.ok()) << reference.err.Text();
  EXPECT_EQ(reference.header.ConcurrentCollections, 3);
  EXPECT_EQ(reference.header.FormatVersion, "0.1");
  for (const char* ns :
       {"sample.people", "sample.log", "inventory.empty", "admin.system.users", "admin.system.roles"}) {
    EXPECT_TRUE(reference.metadata.contains(ns)) << ns;
    EXPECT_EQ(reference.ends[ns], 1) << ns;
  }
  EXPECT_EQ(reference.docs["inventory.empty"], "");
  EXPECT_EQ(reference.crc["inventory.empty"], 0);
  // The restore side checks every checksum; this checks the writer put them.
  for (const auto& [ns, bytes] : reference.docs) {
    EXPECT_EQ(reference.crc[ns], std::bit_cast<int64_t>(common::archive::Crc64Update(0, bytes.data(), bytes.size())))
        << ns;
  }

  enum class Target { kFile, kDirectory, kPipe };
  struct Case {
    const char* name;
    Target target;
    bool gzip;
  } cases[] = {
      {"file", Target::kFile, false},           {"file, gzip", Target::kFile, true},
      {"directory", Target::kDirectory, false}, {"directory, gzip", Target::kDirectory, true},
      {"pipe", Target::kPipe, false},           {"pipe, gzip", Target::kPipe, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = testserver::Process::Start();
    ASSERT_TRUE(target) << target.error().Text();
    std::vector<std::string> gz = c.gzip ? std::vector<std::string>{"--gzip"} : std::vector<std::string>{};
    std::vector<std::string> restore_args = gz;
    restore_args.push_back("--maintainInsertionOrder");
    std::string where = dir_.Path("case" + std::to_string(n++));

    if (c.target == Target::kPipe) {
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      std::vector<std::string> dump_args = gz, restore_pipe = restore_args;
      dump_args.push_back("--archive");
      restore_pipe.push_back("--archive");
      Tool dump(ZARVODUMP_BINARY, Server(*source_server, dump_args), -1, p[1]);
      Tool restore(ZARVORESTORE_BINARY, Server(*target, restore_pipe), p[0], -1);
      close(p[0]);
      close(p[1]);
      EXPECT_EQ(dump.Wait(), 0) << dump.Log();
      EXPECT_EQ(restore.Wait(), 0) << restore.Log();
      EXPECT_TRUE(dump.Logged("writing sample.people to archive on stdout")) << dump.Log();
    } else {
      std::string archive = where;
      std::string expected_file = where;
      if (c.target == Target::kDirectory) {
        fs::create_directories(where);
        expected_file = where + (c.gzip ? "/archive.gz" : "/archive");
      }
      std::vector<std::string> dump_args = gz;
      dump_args.push_back("--archive=" + archive);
      Tool dump(ZARVODUMP_BINARY, Server(*source_server, dump_args));
      ASSERT_EQ(dump.Wait(), 0) << dump.Log();
      EXPECT_TRUE(dump.Logged("writing sample.people to archive '" + archive + "'")) << dump.Log();
      std::string bytes = ReadFile(expected_file);
      ASSERT_FALSE(bytes.empty()) << expected_file;
      EXPECT_EQ(bytes.substr(0, 2) == "\x1f\x8b", c.gzip);
      EXPECT_EQ(Parse(bytes).DifferencesFrom(reference), Names{});
      restore_args.push_back("--archive=" + expected_file);
      Tool restore(ZARVORESTORE_BINARY, Server(*target, restore_args));
      EXPECT_EQ(restore.Wait(), 0) << restore.Log();
    }
    ArchiveContent again = DumpToFile(*target, where + ".again");
    ASSERT_TRUE(again.err.ok()) << again.err.Text();
    EXPECT_EQ(again.DifferencesFrom(reference), Names{});
  }
}

// --oplog from a replica-set member: a collection created while the dump's
// collections are copied (after the oplog's start point) reaches the second
// server only through the captured oplog, which travels last in the archive.
TEST_F(ArchiveE2ETest, OplogTravelsLastAndIsReplayed) {
  auto member = testserver::Process::Start({"--replSet", "rs0", "--load-sample", "100"});
  ASSERT_TRUE(member) << member.error().Text();
  auto target = testserver::Process::Start();
  ASSERT_TRUE(target) << target.error().Text();

  // The dump's output is a pipe nobody reads yet, so the dump waits inside
  // its collection phase while the test writes.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Tool dump(ZARVODUMP_BINARY, Server(*member, {"--oplog", "--archive", "-v"}), -1, p[1]);
  close(p[1]);
  ASSERT_TRUE(dump.WaitForLog("dumping up to")) << dump.Log();
  {
    driver::DialInfo info;
    info.addrs = {member->Address()};
    info.timeout = 5s;
    info.direct = true;
    auto session = driver::Dial(info);
    ASSERT_TRUE(session) << session.error().Text();
    ASSERT_TRUE(session->C("sample", "later").Insert(bson::D{{"_id", 1}, {"during", "the dump"}}).ok());
  }
  std::string archive;
  std::thread drain([&] {
    char buf[1 << 16];
    ssize_t r;
    while ((r = read(p[0], buf, sizeof buf)) > 0) archive.append(buf, static_cast<size_t>(r));
  });
  EXPECT_EQ(dump.Wait(), 0) << dump.Log();
  drain.join();
  close(p[0]);

  ArchiveContent content = Parse(archive);
  ASSERT_TRUE(content.err.ok()) << content.err.Text();
  ASSERT_FALSE(content.order.empty());
  EXPECT_EQ(content.order.back(), ".oplog");
  EXPECT_TRUE(content.metadata.contains(".oplog"));
  EXPECT_EQ(content.metadata[".oplog"], "");
  EXPECT_FALSE(content.docs.contains("sample.later"));
  EXPECT_NE(content.docs[".oplog"], "");

  std::string path = dir_.Path("oplog.archive");
  std::ofstream(path, std::ios::binary) << archive;
  Tool restore(ZARVORESTORE_BINARY,
               Server(*target, {"--oplogReplay", "--maintainInsertionOrder", "--archive=" + path}));
  ASSERT_EQ(restore.Wait(), 0) << restore.Log();

  ArchiveContent source = DumpToFile(*member, dir_.Path("member.after"));
  ArchiveContent restored = DumpToFile(*target, dir_.Path("target.after"));
  ASSERT_TRUE(source.err.ok() && restored.err.ok());
  EXPECT_NE(restored.docs["sample.later"], "");
  EXPECT_EQ(restored.DifferencesFrom(source), Names{});
}

// An interrupt while the collections are copied ends the dump with status 4,
// whatever the archive writer was doing, and the archive still ends cleanly.
TEST_F(ArchiveE2ETest, InterruptEndsWithStatusFour) {
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Tool dump(ZARVODUMP_BINARY, Server(*source_server, {"--archive", "-v", "-j", std::to_string(jobs)}), -1, p[1]);
    close(p[1]);
    ASSERT_TRUE(dump.WaitForLog("dumping up to")) << dump.Log();
    dump.Signal(SIGINT);
    ASSERT_TRUE(dump.WaitForLog("signal received; shutting down zarvodump")) << dump.Log();
    std::string archive;
    std::thread drain([&] {
      char buf[1 << 16];
      ssize_t r;
      while ((r = read(p[0], buf, sizeof buf)) > 0) archive.append(buf, static_cast<size_t>(r));
    });
    EXPECT_EQ(dump.Wait(), 4) << dump.Log();
    drain.join();
    close(p[0]);
    EXPECT_TRUE(dump.Logged("Failed: received termination signal")) << dump.Log();
    EXPECT_FALSE(dump.Logged("archive writer")) << dump.Log();
    EXPECT_TRUE(Parse(archive).err.ok());
  }
}

// A closed output pipe and a full device fail the dump with status 1 and the
// output's error; no collection is reported done after the failure.
TEST_F(ArchiveE2ETest, OutputFailuresEndWithStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t pipe_reads;  // for output to a pipe: bytes read before it is closed
    const char* error;
  } cases[] = {
      {"closed pipe", {"--archive"}, 0, "Broken pipe"},
      {"pipe closed during the collections", {"--archive"}, 256 << 10, "Broken pipe"},
      {"full device", {"--archive=/dev/full"}, 0, "No space left on device"},
      {"full device, gzip", {"--gzip", "--archive=/dev/full"}, 0, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool to_pipe = c.args.back() == "--archive";
    int p[2] = {-1, -1};
    if (to_pipe) {
      ASSERT_EQ(pipe(p), 0);
    }
    std::thread reader;
    if (to_pipe) {
      if (c.pipe_reads == 0) {
        close(p[0]);
      } else {
        reader = std::thread([&] {
          std::vector<char> buf(c.pipe_reads);
          size_t got = 0;
          ssize_t r;
          while (got < buf.size() && (r = read(p[0], buf.data() + got, buf.size() - got)) > 0)
            got += static_cast<size_t>(r);
          close(p[0]);
        });
      }
    }
    Tool dump(ZARVODUMP_BINARY, Server(*source_server, c.args), -1, p[1]);
    if (to_pipe) close(p[1]);
    EXPECT_EQ(dump.Wait(), 1) << dump.Log();
    if (reader.joinable()) reader.join();
    std::string log = dump.Log();
    size_t failed = log.find("Failed: ");
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find(c.error, failed), std::string::npos) << log;
    EXPECT_EQ(log.find("done dumping", failed), std::string::npos) << log;
    if (c.pipe_reads == 0) {
      EXPECT_FALSE(dump.Logged("done dumping")) << log;
    }
  }
}

}  // namespace
