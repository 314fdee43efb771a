// Runs the built update applier in a scratch working folder, with a
// stand-in "$SYSTEMROOT/System32/rundll32.exe" that records its arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "veskUpdater/unzip/testing/zip_writer.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using unzip::testing::BuildZip;
using unzip::testing::DosEntry;
using unzip::testing::UnixDir;
using unzip::testing::UnixFile;
using unzip::testing::WriteFile;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Outcome {
  int status = -1;
  std::string err;  // standard error
};

class UpdaterE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vesk_e2e_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    work_ = root_ / "work";
    sysroot_ = root_ / "Windows";
    fs::create_directories(work_);
    fs::create_directories(sysroot_ / "System32");
    // Writes its argv (program first), one per line, then renames the file
    // into place so a reader never sees half a record.
    std::ofstream(sysroot_ / "System32" / "rundll32.exe")
        << "#!/bin/sh\n"
           "d=$(dirname \"$0\")\n"
           "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$d/record.tmp\"\n"
           "mv \"$d/record.tmp\" \"$d/record\"\n";
    fs::permissions(sysroot_ / "System32" / "rundll32.exe", fs::perms::owner_all | fs::perms::group_read);
  }
  void TearDown() override { fs::remove_all(root_); }

  // as_user: run as the user nobody when the test runs as root, who enters
  // any folder whatever its mode; the scratch folders are handed to nobody.
  Outcome RunUpdater(const std::vector<std::string>& args, bool as_user = false) {
    fs::path err_path = root_ / "stderr.txt";
    const bool drop = as_user && ::geteuid() == 0;
    if (drop) {
      for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        EXPECT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
      }
      EXPECT_EQ(::lchown(root_.c_str(), kNobody, kNobody), 0);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(work_.c_str()) != 0) ::_exit(100);
      int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(101);
      ::setenv("SYSTEMROOT", sysroot_.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VESKUPDATER_BINARY));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      if (drop) {
        // Opened while still root: the build may sit in a folder nobody
        // cannot enter.
        int exe = ::open(VESKUPDATER_BINARY, O_RDONLY);
        if (exe < 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(103);
        ::fexecve(exe, argv.data(), environ);
        ::_exit(102);
      }
      ::execv(VESKUPDATER_BINARY, argv.data());
      ::_exit(102);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    Outcome out;
    out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    out.err = Slurp(err_path);
    return out;
  }

  // The launcher's record, waited for since the relaunch is not waited on.
  std::vector<std::string> WaitForRelaunch() {
    fs::path record = sysroot_ / "System32" / "record";
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // After a run that must not relaunch: the launcher would have recorded
  // within this time had it been started.
  bool RelaunchedAfterAWhile() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return fs::exists(sysroot_ / "System32" / "record");
  }

  std::string Launcher() const { return (sysroot_ / "System32" / "rundll32.exe").string(); }

  static constexpr uid_t kNobody = 65534;
  fs::path root_, work_, sysroot_;
};

const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]+\n)");

TEST_F(UpdaterE2eTest, SuccessEmptiesTheLogAndRelaunches) {
  WriteFile((work_ / "updater.log").string(), "from the last run\n");
  WriteFile((work_ / "b.zip").string(),
            BuildZip({UnixFile("my app.exe", "new build", 0755), UnixFile("res/a.txt", "a")}));
  Outcome out = RunUpdater({"-bundle", "b.zip", "--inst-dir=inst dir", "-app-name", "my app", "ignored"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  EXPECT_TRUE(fs::exists(work_ / "updater.log"));
  EXPECT_EQ(Slurp(work_ / "updater.log"), "");
  EXPECT_EQ(Slurp(work_ / "inst dir" / "my app.exe"), "new build");
  EXPECT_EQ(Slurp(work_ / "inst dir" / "res" / "a.txt"), "a");
  EXPECT_EQ(WaitForRelaunch(),
            (std::vector<std::string>{Launcher(), "url.dll,FileProtocolHandler", "inst dir/my app.exe"}));
}

TEST_F(UpdaterE2eTest, EmptyZipCreatesTheFolderAndRelaunches) {
  WriteFile((work_ / "b.zip").string(), BuildZip({}));
  Outcome out = RunUpdater({"-bundle", "b.zip", "-inst-dir", "inst"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(fs::is_directory(work_ / "inst"));
  EXPECT_EQ(WaitForRelaunch(),
            (std::vector<std::string>{Launcher(), "url.dll,FileProtocolHandler", "inst/my_app.exe"}));
}

TEST_F(UpdaterE2eTest, WithoutInstallFolderTheWorkingFolderIsUsed) {
  WriteFile((work_ / "b.zip").string(), BuildZip({UnixFile("my_app.exe", "x")}));
  Outcome out = RunUpdater({"--bundle", "b.zip"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(Slurp(work_ / "my_app.exe"), "x");
  EXPECT_EQ(WaitForRelaunch(), (std::vector<std::string>{Launcher(), "url.dll,FileProtocolHandler", "my_app.exe"}));
}

// Zips made on DOS and Windows hosts often mark a folder by its name alone,
// without the folder bit. Whatever the bits, each folder must be one its
// owner can enter and write into, which only a user other than root shows.
TEST_F(UpdaterE2eTest, FoldersAreEnterableByAnOrdinaryUser) {
  WriteFile((work_ / "b.zip").string(),
            BuildZip({UnixDir("./"), DosEntry("lib/", "", 0x00), DosEntry("lib/a.jar", "jar", 0x20),
                      DosEntry("ro/", "", 0x01), DosEntry("ro/b.txt", "b", 0x21), UnixDir("sealed/", 0555),
                      UnixFile("sealed/c.txt", "c")}));
  Outcome out = RunUpdater({"-bundle", "b.zip", "-inst-dir", "inst"}, /*as_user=*/true);
  EXPECT_EQ(out.status, 0) << out.err << Slurp(work_ / "updater.log");
  EXPECT_EQ(Slurp(work_ / "inst" / "lib" / "a.jar"), "jar");
  EXPECT_EQ(Slurp(work_ / "inst" / "ro" / "b.txt"), "b");
  EXPECT_EQ(Slurp(work_ / "inst" / "sealed" / "c.txt"), "c");
  for (const char* dir : {"lib", "ro", "sealed"}) {
    EXPECT_EQ(fs::status(work_ / "inst" / dir).permissions() & fs::perms::owner_all, fs::perms::owner_all) << dir;
  }
  EXPECT_EQ(WaitForRelaunch(),
            (std::vector<std::string>{Launcher(), "url.dll,FileProtocolHandler", "inst/my_app.exe"}));
}

// Failed updates: status 1, the error as the log's one line, no relaunch.
TEST_F(UpdaterE2eTest, FailuresWriteOneLogLineAndDoNotRelaunch) {
  WriteFile((work_ / "b.zip").string(), BuildZip({UnixFile("ok.txt", "ok"), UnixFile("../evil.txt", "x")}));
  struct Case {
    std::vector<std::string> args;
    std::string in_line;  // a part of the log line
  };
  const Case cases[] = {
      {{"-inst-dir", "inst"}, "open"},  // no -bundle: the empty path cannot be opened
      {{"-bundle", "missing.zip", "-inst-dir", "inst"}, "missing.zip"},
      {{"x", "-bundle", "b.zip", "-inst-dir", "inst"}, "open"},  // everything after x is ignored
      {{"-bundle", "b.zip", "-inst-dir", "inst"}, "\"../evil.txt\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    fs::remove_all(work_ / "inst");
    Outcome out = RunUpdater(c.args);
    EXPECT_EQ(out.status, 1) << out.err;
    std::string log = Slurp(work_ / "updater.log");
    EXPECT_TRUE(std::regex_match(log, kLogLine)) << log;
    EXPECT_NE(log.find(c.in_line), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(work_ / "evil.txt"));
    EXPECT_FALSE(RelaunchedAfterAWhile());
  }
  EXPECT_EQ(Slurp(work_ / "inst" / "ok.txt"), "ok");  // entries before the refused one stay
}

TEST_F(UpdaterE2eTest, BadCommandLinesShowUsageAndLeaveTheLogAlone) {
  WriteFile((work_ / "updater.log").string(), "kept\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;  // first line on standard error; "" for none
  };
  const Case cases[] = {
      {{"-bogus", "1"}, "flag provided but not defined: -bogus\n"},
      {{"-bundle"}, "flag needs an argument: -bundle\n"},
      {{"-h"}, ""},
      {{"-inst-dir", "i", "--help"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome out = RunUpdater(c.args);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.err.substr(0, c.message.size()), c.message);
    EXPECT_NE(out.err.find("Usage of veskUpdater:\n", c.message.size()), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("Path to the update package"), std::string::npos) << out.err;
    EXPECT_EQ(Slurp(work_ / "updater.log"), "kept\n");
  }
  EXPECT_FALSE(RelaunchedAfterAWhile());
}

TEST_F(UpdaterE2eTest, LogThatCannotBeCreatedEndsWithStatus2) {
  fs::create_directory(work_ / "updater.log");  // root ignores file modes, so a folder stands in the way
  WriteFile((work_ / "b.zip").string(), BuildZip({UnixFile("a.txt", "a")}));
  Outcome out = RunUpdater({"-bundle", "b.zip", "-inst-dir", "inst"});
  EXPECT_EQ(out.status, 2);
  EXPECT_NE(out.err.find("updater.log"), std::string::npos) << out.err;
  EXPECT_FALSE(fs::exists(work_ / "inst"));
  EXPECT_FALSE(RelaunchedAfterAWhile());
}

}  // namespace
}  // namespace vesk
