#include "veskUpdater/unzip/unzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "veskUpdater/unzip/testing/zip_writer.h"

namespace vesk::unzip {
namespace {

namespace fs = std::filesystem;
using testing::BuildZip;
using testing::DosEntry;
using testing::UnixDir;
using testing::UnixFile;
using testing::UnixLink;
using testing::ZipEntrySpec;
using testing::ZipOptions;

// What must (or must not) be on disk after a run, relative to the working
// folder, which holds the zip and the destination "inst".
struct Expect {
  enum Kind { kFile, kDir, kLink, kMissing } kind;
  std::string path;
  std::string content = {};  // file content or link target
  int perm = -1;             // checked when >= 0
};

Expect File(std::string path, std::string content, int perm = -1) {
  return {Expect::kFile, std::move(path), std::move(content), perm};
}
Expect Dir(std::string path, int perm = -1) { return {Expect::kDir, std::move(path), {}, perm}; }
Expect Link(std::string path, std::string target) { return {Expect::kLink, std::move(path), std::move(target)}; }
Expect Missing(std::string path) { return {Expect::kMissing, std::move(path)}; }

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr bool kWindows =
#ifdef _WIN32
    true;
#else
    false;
#endif

// Where a case holds: links, permission bits and the POSIX error texts are
// not Windows matters, nor is read-only cleanup.
enum class Where { kEverywhere, kPosix, kWindows };

struct Case {
  std::string name;
  std::vector<ZipEntrySpec> entries;
  std::string error;  // a part of the expected error text; empty: success
  std::vector<Expect> expect;
  std::string dest = "inst";
  std::function<void()> setup = [] {};
  ZipOptions options = {};
  Where where = Where::kEverywhere;
};

ZipEntrySpec WithCrc(ZipEntrySpec e, uint32_t crc) {
  e.crc32 = crc;
  return e;
}
ZipEntrySpec WithSize(ZipEntrySpec e, uint64_t size) {
  e.uncompressed_size = size;
  return e;
}
ZipEntrySpec WithMethod(ZipEntrySpec e, uint16_t method) {
  e.method = method;
  return e;
}
ZipEntrySpec WithFlags(ZipEntrySpec e, uint16_t flags) {
  e.flags = flags;
  return e;
}

class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    ::umask(022);
#endif
    old_cwd_ = fs::current_path();
    root_ = fs::temp_directory_path() / ("unzip_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  // Runs one case in a fresh folder root/<n>/work (root/<n> is "outside").
  void Run(const Case& c, int n) {
    if (c.where == (kWindows ? Where::kPosix : Where::kWindows)) return;
    SCOPED_TRACE(c.name);
    fs::path work = root_ / std::to_string(n) / "work";
    fs::create_directories(work);
    fs::current_path(work);
    testing::WriteFile("b.zip", BuildZip(c.entries, c.options));
    c.setup();
    base::Error err = Unzip("b.zip", c.dest);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
    for (const Expect& e : c.expect) {
      SCOPED_TRACE(e.path);
      fs::file_status st = fs::symlink_status(e.path);
      switch (e.kind) {
        case Expect::kMissing: EXPECT_FALSE(fs::exists(st)); break;
        case Expect::kFile:
          ASSERT_TRUE(fs::is_regular_file(st));
          EXPECT_EQ(Slurp(e.path), e.content);
          break;
        case Expect::kDir: ASSERT_TRUE(fs::is_directory(st)); break;
        case Expect::kLink:
          ASSERT_TRUE(fs::is_symlink(st));
          EXPECT_EQ(fs::read_symlink(e.path).string(), e.content);
          break;
      }
      if (e.perm >= 0 && !kWindows) {
        EXPECT_EQ(static_cast<int>(st.permissions()), e.perm) << std::oct << e.perm;
      }
    }
    fs::current_path(old_cwd_);
  }

  fs::path old_cwd_;
  fs::path root_;
};

TEST_F(UnzipTest, EntriesAndWhatTheyLeaveOnDisk) {
  const std::string big(3000, 'z');
  const std::vector<Case> cases = {
      {.name = "nested file without folder entries; folders get 0755 whatever the file's mode",
       .entries = {UnixFile("a/b/c.txt", "hi", 0600, 0), UnixFile("ro.txt", "r", 0444)},
       .expect = {File("inst/a/b/c.txt", "hi", 0600), Dir("inst/a", 0755), Dir("inst/a/b", 0755),
                  File("inst/ro.txt", "r", 0444)},
       .where = Where::kPosix},
      {.name = "DOS-host folder entries, with or without the folder bit, can be entered",
       .entries = {DosEntry("lib/", "", 0x00), DosEntry("lib/a.jar", "jar", 0x20), DosEntry("ro/", "", 0x11),
                   DosEntry("ro/b.txt", "b", 0x01)},
       .expect = {Dir("inst/lib", 0755), File("inst/lib/a.jar", "jar", 0644), Dir("inst/ro", 0755),
                  File("inst/ro/b.txt", "b", 0444)},
       .where = Where::kPosix},
      {.name = "on Windows a name ending in a backslash is a folder, without the folder bit, and holds later entries",
       .entries = {DosEntry("d\\e\\", "", 0x20), DosEntry("g\\", "", 0x20), DosEntry("g\\h.txt", "h", 0x20)},
       .expect = {Dir("inst/d/e"), Dir("inst/g"), File("inst/g/h.txt", "h")},
       .where = Where::kWindows},
      {.name = "elsewhere a backslash is part of the name, also at its end",
       .entries = {DosEntry("d\\e\\", "", 0x20), DosEntry("g\\", "", 0x20), DosEntry("g\\h.txt", "h", 0x20)},
       .expect = {File("inst/d\\e\\", ""), File("inst/g\\", ""), File("inst/g\\h.txt", "h")},
       .where = Where::kPosix},
      {.name = "folder entries keep their own mode, deflated and stored content",
       .entries = {UnixDir("d/", 0700), UnixFile("d/big", big, 0644, 8), UnixFile("d/s", "stored", 0640, 0)},
       .expect = {Dir("inst/d", 0700), File("inst/d/big", big), File("inst/d/s", "stored", 0640)}},
      {.name = "dot-dot staying inside lands at the cleaned path",
       .entries = {UnixFile("a/../b.txt", "b")},
       .expect = {File("inst/b.txt", "b"), Missing("inst/a")}},
      {.name = "dot-dot leading out is refused after the earlier entries",
       .entries = {UnixFile("ok.txt", "ok"), UnixFile("../evil.txt", "x"), UnixFile("later.txt", "l")},
       .error = "\"../evil.txt\"",
       .expect = {File("inst/ok.txt", "ok"), Missing("evil.txt"), Missing("inst/later.txt")}},
      {.name = "a sibling folder sharing the prefix is outside",
       .entries = {UnixFile("../inst-evil/x", "x")},
       .error = "\"../inst-evil/x\"",
       .expect = {Missing("inst-evil")}},
      {.name = "folder entries naming the destination itself are inside",
       .entries = {UnixDir("./"), UnixFile("a.txt", "a"), UnixDir("sub/../"), UnixDir("d/./../d/")},
       .expect = {Dir("inst"), File("inst/a.txt", "a"), Missing("inst/sub"), Dir("inst/d")}},
      {.name = "a folder entry naming an empty destination (the working folder) is inside",
       .entries = {UnixDir("./"), UnixFile("a.txt", "a")},
       .expect = {File("a.txt", "a")},
       .dest = ""},
      {.name = "a file entry naming the destination itself fails at the open, after the earlier entries",
       .entries = {UnixFile("ok.txt", "ok"), UnixFile("a/..", "x"), UnixFile("later.txt", "l")},
       .error = "open inst: Is a directory",
       .expect = {Dir("inst"), File("inst/ok.txt", "ok"), Missing("inst/later.txt")},
       .where = Where::kPosix},
      {.name = "an empty destination is the working folder",
       .entries = {UnixFile("a.txt", "a"), UnixFile("sub/b.txt", "b")},
       .expect = {File("a.txt", "a"), File("sub/b.txt", "b"), Missing("inst")},
       .dest = ""},
      {.name = "an empty destination still refuses names leading out",
       .entries = {UnixFile("../up.txt", "x")},
       .error = "\"../up.txt\"",
       .expect = {Missing("../up.txt")},
       .dest = ""},
      {.name = "a link inside",
       .entries = {UnixDir("a/"), UnixFile("a/t.txt", "t"), UnixLink("a/l", "t.txt"), UnixLink("top", "a/l")},
       .expect = {Link("inst/a/l", "t.txt"), Link("inst/top", "a/l")},
       .where = Where::kPosix},
      {.name = "an absolute link target is refused",
       .entries = {UnixLink("l", "/etc/passwd")},
       .error = "\"l\"",
       .expect = {Missing("inst/l")},
       .where = Where::kPosix},
      {.name = "a link target through dot-dot leading out is refused",
       .entries = {UnixDir("sub/"), UnixLink("sub/l", "../../x")},
       .error = "\"sub/l\"",
       .expect = {Missing("inst/sub/l")},
       .where = Where::kPosix},
      {.name = "a link target through dot-dot staying inside",
       .entries = {UnixDir("sub/"), UnixLink("sub/l", "../x")},
       .expect = {Link("inst/sub/l", "../x")},
       .where = Where::kPosix},
      {.name = "a chain of links that looks inside at every step is refused at the write",
       .entries = {UnixDir("a/b/"), UnixLink("a/b/l", "../.."), UnixLink("m", "a/b/l/.."), UnixFile("m/evil", "x")},
       .error = "\"m/evil\"",
       .expect = {Link("inst/a/b/l", "../.."), Link("inst/m", "a/b/l/.."), Missing("evil")},
       .where = Where::kPosix},
      {.name = "a folder entry through the chain is refused too",
       .entries = {UnixDir("a/b/"), UnixLink("a/b/l", "../.."), UnixLink("m", "a/b/l/.."), UnixDir("m/newdir/")},
       .error = "\"m/newdir/\"",
       .expect = {Missing("newdir")},
       .where = Where::kPosix},
      {.name = "an existing link at a file's place that resolves outside is not written through",
       .entries = {UnixFile("f", "evil")},
       .error = "\"f\"",
       .expect = {File("outside.txt", "orig"), Link("inst/f", "../outside.txt")},
       .setup =
           [] {
             fs::create_directory("inst");
             testing::WriteFile("outside.txt", "orig");
             fs::create_symlink("../outside.txt", "inst/f");
           },
       .where = Where::kPosix},
      {.name = "an existing link at a file's place that resolves inside is written through",
       .entries = {UnixFile("f", "new")},
       .expect = {File("inst/real.txt", "new"), Link("inst/f", "real.txt")},
       .setup =
           [] {
             fs::create_directory("inst");
             testing::WriteFile("inst/real.txt", "old");
             fs::create_symlink("real.txt", "inst/f");
           },
       .where = Where::kPosix},
      {.name = "a Windows device name is refused before anything of it is written",
       .entries = {UnixFile("ok.txt", "ok"), UnixFile("NUL", "x"), UnixFile("later.txt", "l")},
       .error = "\"NUL\" is reserved for a device",
       .expect = {File("inst/ok.txt", "ok"), Missing("inst/NUL"), Missing("inst/later.txt")}},
      {.name = "a device name in any letter case, with an extension, as a folder element",
       .entries = {UnixFile("sub/Aux.txt/x", "x")},
       .error = "\"sub/Aux.txt/x\"",
       .expect = {Missing("inst/sub")}},
      {.name = "a device name as a folder entry",
       .entries = {UnixDir("com1/")},
       .error = "\"com1/\"",
       .expect = {Missing("inst/com1")}},
      {.name = "a device name after a backslash",
       .entries = {UnixFile("a\\LPT1.log", "x")},
       .error = "\"LPT1.log\"",
       .expect = {Missing("inst/a\\LPT1.log")}},
      {.name = "a device name as a link",
       .entries = {UnixLink("CON", "t")},
       .error = "\"CON\"",
       .expect = {Missing("inst/CON")}},
      {.name = "names that only begin like a device are written",
       .entries = {UnixFile("nullable.txt", "1"), UnixFile("a.nul", "2"), UnixFile("COM10", "3"),
                   UnixFile("console/x", "4")},
       .expect = {File("inst/nullable.txt", "1"), File("inst/a.nul", "2"), File("inst/COM10", "3"),
                  File("inst/console/x", "4")}},
      {.name = "a link target longer than the cap is refused unread",
       .entries = {UnixLink("l", std::string(5000, 'a'))},
       .error = "longer than 4096",
       .expect = {Missing("inst/l")},
       .where = Where::kPosix},
      {.name = "a link target with a NUL byte is refused",
       .entries = {UnixDir("s/"), UnixLink("s/l", std::string("../..\0/x/..", 11))},
       .error = "NUL",
       .expect = {Missing("inst/s/l")},
       .where = Where::kPosix},
      {.name = "a bad CRC fails at the end of the entry and stops the run",
       .entries = {WithCrc(UnixFile("a.txt", "data"), 1234), UnixFile("after.txt", "x")},
       .error = "checksum error",
       .expect = {Missing("inst/after.txt")}},
      {.name = "an entry shorter than its declared size fails",
       .entries = {WithSize(UnixFile("short.txt", "abc", 0644, 8), 13), UnixFile("after.txt", "x")},
       .error = "unexpected EOF",
       .expect = {Missing("inst/after.txt")}},
      {.name = "an entry longer than its declared size fails without writing past it",
       .entries = {WithSize(UnixFile("long.txt", std::string(100, 'q'), 0644, 8), 50)},
       .error = "longer than its declared size",
       .expect = {File("inst/long.txt", std::string(50, 'q'))}},
      {.name = "an unknown method is refused before anything of the entry is written",
       .entries = {UnixFile("ok.txt", "ok"), WithMethod(UnixFile("bz.txt", "x", 0644, 0), 12)},
       .error = "compression method 12",
       .expect = {File("inst/ok.txt", "ok"), Missing("inst/bz.txt")}},
      {.name = "an encrypted entry is refused",
       .entries = {WithFlags(UnixFile("enc.txt", "x", 0644, 0), 1)},
       .error = "encrypted",
       .expect = {Missing("inst/enc.txt")}},
      {.name = "duplicate names: the later entry wins",
       .entries = {UnixFile("a.txt", "one"), UnixFile("a.txt", "two")},
       .expect = {File("inst/a.txt", "two")}},
      {.name = "a link that already exists fails and stays as it was",
       .entries = {UnixLink("l", "new")},
       .error = "symlink",
       .expect = {Link("inst/l", "old")},
       .setup =
           [] {
             fs::create_directory("inst");
             fs::create_symlink("old", "inst/l");
           },
       .where = Where::kPosix},
      {.name = "an existing folder where a file goes fails at that entry",
       .entries = {UnixFile("first.txt", "1"), UnixFile("a.txt", "x"), UnixFile("last.txt", "l")},
       .error = "a.txt",
       .expect = {File("inst/first.txt", "1"), Dir("inst/a.txt"), Missing("inst/last.txt")},
       .setup = [] { fs::create_directories("inst/a.txt"); }},
      {.name = "ZIP64 records and extra fields",
       .entries = {UnixFile("z/a", "sixty-four"), UnixFile("z/b", "stored", 0644, 0)},
       .expect = {File("inst/z/a", "sixty-four"), File("inst/z/b", "stored")},
       .options = {.zip64 = true}},
      {.name = "an empty zip still creates the destination", .entries = {}, .expect = {Dir("inst", 0755)}},
  };
  for (size_t i = 0; i < cases.size(); ++i) Run(cases[i], static_cast<int>(i));
}

// Files whose directory or sizes claim more than they hold fail before
// anything is extracted.
TEST_F(UnzipTest, DamagedDirectoriesFailBeforeAnyWrite) {
  const std::vector<ZipEntrySpec> good = {UnixFile("ok.txt", "ok")};
  const std::vector<Case> cases = {
      {.name = "directory past the end",
       .entries = good,
       .error = "central directory lies past the end",
       .options = {.recorded_dir_offset = 1u << 30}},
      {.name = "more entries than the directory holds",
       .entries = good,
       .error = "claims 1000 entries",
       .options = {.recorded_count = 1000}},
      {.name = "ZIP64 directory past the end",
       .entries = good,
       .error = "central directory lies past the end",
       .options = {.zip64 = true, .recorded_dir_offset = uint64_t{1} << 40}},
      {.name = "a deflated entry declaring more than its data can give",
       .entries = {UnixFile("ok.txt", "ok"), WithSize(UnixFile("bomb", "x", 0644, 8), 1u << 30)},
       .error = "more than"},
      {.name = "an entry whose data runs into the directory",
       .entries = {UnixFile("ok.txt", "ok"),
                   [] {
                     ZipEntrySpec e = UnixFile("big", "x", 0644, 0);
                     e.compressed_size = e.uncompressed_size = 1 << 20;
                     return e;
                   }()},
       .error = "lies past the end"},
      {.name = "not a zip file",
       .entries = {},
       .error = "not a valid zip file",
       .setup = [] { testing::WriteFile("b.zip", std::string(100, 'x')); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Case c = cases[i];
    c.expect = {Missing("inst")};
    Run(c, static_cast<int>(i));
  }
}

TEST_F(UnzipTest, MissingZipFails) {
  fs::create_directories(root_);
  fs::current_path(root_);
  base::Error err = Unzip("absent.zip", "inst");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("absent.zip"), std::string::npos) << err.Text();
  EXPECT_FALSE(fs::exists("inst"));
}

}  // namespace
}  // namespace vesk::unzip
