/*
 * Checks the input files, the path functions and the directory view against temporary directories,
 * in-memory readers and a table of paths. The file tests open a file, read from it or write to it,
 * and compare bytes, positions and error texts. A base::Error is true when it holds a failure, so
 * EXPECT_FALSE on Open or Close asserts success, while the expected results of newActualPath,
 * ReadDir and Stat are true on success. The view tests compare names and paths, and also change
 * the disk after listing to see which answers are fresh.
 */
#include <gtest/gtest.h>

#include "base/io.h"
#include "zarvorestore/filepath.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A read error is recorded as a test failure and yields an empty string, so the caller's
// comparison runs on without touching a missing value.
std::string readAll(common::intents::file& f) {
  auto all = base::ReadAll(f);
  EXPECT_TRUE(all) << all.error().Text();
  return all ? *all : "";
}

TEST(InputFiles, CompressedDataFileReportsCompressedBytesAndYieldsTheData) {
  TempDir dir;
  std::string plain = testing::BSONBytes(testing::Docs(200));
  std::string packed = testing::Gzip(plain);
  // Without a size difference the position check below could not tell compressed bytes from
  // decompressed ones.
  ASSERT_LT(packed.size(), plain.size());
  common::intents::Intent intent = testing::NewIntent("d", "c");
  realBSONFile f(dir.Write("d/c.bson.gz", packed), &intent, true);
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(readAll(f), plain);
  // Equality also requires that reading to the end of the data consumed the whole compressed file,
  // not just part of it.
  EXPECT_EQ(f.Pos(), static_cast<int64_t>(packed.size()));
  EXPECT_FALSE(f.Close());
}

TEST(InputFiles, PlainDataAndMetadataFilesCountWhatTheyYield) {
  TempDir dir;
  common::intents::Intent intent = testing::NewIntent("d", "c");
  realBSONFile data(dir.Write("c.bson", "0123456789"), &intent, false);
  ASSERT_FALSE(data.Open());
  EXPECT_EQ(readAll(data), "0123456789");
  // With no gunzip layer, the bytes read from the file and the bytes handed out are the same ten.
  EXPECT_EQ(data.Pos(), 10);

  std::string meta = R"({"indexes":[]})";
  realMetadataFile packed(dir.Write("c.metadata.json.gz", testing::Gzip(meta)), &intent, true);
  ASSERT_FALSE(packed.Open());
  EXPECT_EQ(readAll(packed), meta);
  // Set against the data file test above, this pins the difference between the two classes: there
  // the count is taken below gunzip, here above it.
  EXPECT_EQ(packed.Pos(), static_cast<int64_t>(meta.size()));  // decompressed bytes
  EXPECT_FALSE(packed.Close());
}

TEST(InputFiles, OpenErrorsNameTheFile) {
  common::intents::Intent intent = testing::NewIntent("d", "c");
  realBSONFile noPath("", &intent, false);
  // With no path to name, the message falls back on the intent's namespace, built from "d" and
  // "c".
  EXPECT_EQ(noPath.Open().Text(), "error reading BSON file for d.c");
  realBSONFile missing("/nonexistent/x.bson", &intent, false);
  // Only the beginning is compared, because the rest is the system's own wording.
  EXPECT_TRUE(missing.Open().Text().starts_with("error reading BSON file /nonexistent/x.bson: open "));
  realMetadataFile noMeta("", &intent, false);
  EXPECT_EQ(noMeta.Open().Text(), "error reading metadata for d.c");
  realMetadataFile missingMeta("/nonexistent/x.metadata.json", &intent, false);
  EXPECT_TRUE(missingMeta.Open().Text().starts_with("error reading metadata /nonexistent/x.metadata.json: "));
}

TEST(InputFiles, EveryKindRefusesWrites) {
  TempDir dir;
  common::intents::Intent intent = testing::NewIntent("d", "c");
  std::string path = dir.Write("c.bson", "abc");
  realBSONFile data(path, &intent, false);
  realMetadataFile meta(path, &intent, false);
  base::StringReader in("");
  stdinFile std_in(&in);
  for (common::intents::file* f : std::vector<common::intents::file*>{&data, &meta, &std_in}) {
    // Opened first, so that the refusal comes from Write itself and not from a file that was never
    // opened.
    ASSERT_FALSE(f->Open());
    base::IoResult r = f->Write("xyz");
    EXPECT_EQ(r.n, 0u);
    // Matches the shared error object, so the three classes have to refuse with the same error and
    // not merely with some failure.
    EXPECT_TRUE(base::Is(r.err, ErrInvalidWrite()));
    f->Close();
  }
  // Reads the file back from disk: two writable-looking objects were opened on this path, and
  // neither may have truncated or changed it.
  std::ifstream back(path);
  std::string content((std::istreambuf_iterator<char>(back)), {});
  EXPECT_EQ(content, "abc");
}

TEST(InputFiles, StandardInputCountsAndStaysOpenAfterClose) {
  base::StringReader in("abcdef");
  stdinFile f(&in);
  ASSERT_FALSE(f.Open());
  char buf[4];
  // The buffer is shorter than the six bytes available, so the count must follow what was
  // delivered, and two bytes stay behind for the check after Close.
  EXPECT_EQ(f.Read(buf).n, 4u);
  EXPECT_EQ(f.Pos(), 4);
  EXPECT_FALSE(f.Close());
  // The reader itself is untouched by Close: the rest is still there.
  char rest[8];
  EXPECT_EQ(in.Read(rest).n, 2u);
}

// A closer that fails, to see what a failing outer close leaves behind.
struct recordingStream : base::ReadCloser {
  // The flag belongs to the caller and must outlive the stream. It is set only by a close that
  // succeeds.
  explicit recordingStream(bool fail, bool* closed) : fail(fail), closed(closed) {}
  bool fail;
  bool* closed;
  base::IoResult Read(std::span<char>) override { return {0, base::ErrEOF()}; }
  base::Error Close() override {
    // Returns before the flag is touched, so a failed close leaves it false.
    if (fail) return base::NewError("close failed");
    *closed = true;
    return {};
  }
};

TEST(InputFiles, WrappedCloserClosesInnerOnlyAfterOuterSucceeded) {
  for (bool outerFails : {false, true}) {
    bool outerClosed = false, innerClosed = false;
    wrappedReadCloser w(std::make_unique<recordingStream>(outerFails, &outerClosed),
                        std::make_unique<recordingStream>(false, &innerClosed));
    base::Error err = w.Close();
    EXPECT_EQ(static_cast<bool>(err), outerFails);
    // When the outer close fails the inner stream must still be open, so the flag is the opposite
    // of outerFails in both rounds.
    EXPECT_EQ(innerClosed, !outerFails) << "outer fails: " << outerFails;
  }
}

TEST(PathRules, CleanJoinDirBase) {
  // Under both rule sets, whatever system the test runs on.
  struct Case {
    path::Style style;
    // The three expected results are computed from the raw input, not from the cleaned one. That
    // is why "dump/" has the directory "dump" while "dump" has ".".
    std::string in, clean, dir, base;
  } cases[] = {
      {path::Style::Posix, "dump", "dump", ".", "dump"},
      {path::Style::Posix, "dump/", "dump", "dump", "dump"},
      {path::Style::Posix, "./dump//test/../a.bson", "dump/a.bson", "dump", "a.bson"},
      {path::Style::Posix, "/abs/x.bson", "/abs/x.bson", "/abs", "x.bson"},
      {path::Style::Posix, "foo.bson", "foo.bson", ".", "foo.bson"},
      {path::Style::Posix, "", ".", ".", "."},
      {path::Style::Posix, "/", "/", "/", "/"},
      // A backslash is part of a name here.
      {path::Style::Posix, "a\\b.bson", "a\\b.bson", ".", "a\\b.bson"},
      {path::Style::Posix, "//server/share/d", "/server/share/d", "/server/share", "d"},
      {path::Style::Windows, "dump/test\\a.bson", "dump\\test\\a.bson", "dump\\test", "a.bson"},
      {path::Style::Windows, "\\abs\\..\\..\\x.bson", "\\x.bson", "\\", "x.bson"},
      // Drive roots: the root stays a root, never a name ending in ':'.
      {path::Style::Windows, "Y:\\", "Y:\\", "Y:\\", "\\"},
      {path::Style::Windows, "Y:/", "Y:\\", "Y:\\", "\\"},
      {path::Style::Windows, "Y:\\test\\a.bson", "Y:\\test\\a.bson", "Y:\\test", "a.bson"},
      {path::Style::Windows, "Y:\\a.bson", "Y:\\a.bson", "Y:\\", "a.bson"},
      {path::Style::Windows, "Y:\\..\\a.bson", "Y:\\a.bson", "Y:\\", "a.bson"},
      {path::Style::Windows, "Y:", "Y:.", "Y:.", "\\"},
      {path::Style::Windows, "Y:test", "Y:test", "Y:.", "test"},
      // UNC shares: \\host\share is the volume, whatever follows is cleaned.
      {path::Style::Windows, "\\\\host\\share", "\\\\host\\share\\", "\\\\host\\share\\", "\\"},
      {path::Style::Windows, "\\\\host\\share\\d\\..\\x.bson", "\\\\host\\share\\x.bson", "\\\\host\\share\\", "x.bson"},
      {path::Style::Windows, "//host/share/x.bson", "\\\\host\\share\\x.bson", "\\\\host\\share\\", "x.bson"},
      // Long-path and device prefixes keep their '?' and the drive or share after it.
      {path::Style::Windows, "\\\\?\\C:\\dump\\", "\\\\?\\C:\\dump", "\\\\?\\C:\\dump", "dump"},
      {path::Style::Windows, "\\\\?\\C:\\", "\\\\?\\C:\\", "\\\\?\\C:\\", "\\"},
      {path::Style::Windows, "\\\\?\\UNC\\host\\share\\d\\x.bson", "\\\\?\\UNC\\host\\share\\d\\x.bson",
       "\\\\?\\UNC\\host\\share\\d", "x.bson"},
  };
  for (const auto& c : cases) {
    // The same text can appear under both styles with different results, so a failure message has
    // to say which one was in force.
    const char* style = c.style == path::Style::Windows ? "windows" : "posix";
    EXPECT_EQ(path::Clean(c.in, c.style), c.clean) << style << " " << c.in;
    EXPECT_EQ(path::Dir(c.in, c.style), c.dir) << style << " " << c.in;
    EXPECT_EQ(path::Base(c.in, c.style), c.base) << style << " " << c.in;
  }
  EXPECT_EQ(path::Join(".", "dump", path::Style::Posix), "dump");
  EXPECT_EQ(path::Join("dump", "test", path::Style::Posix), "dump/test");
  EXPECT_EQ(path::Join("dump", "test", path::Style::Windows), "dump\\test");
  EXPECT_EQ(path::Join("Y:\\", "test", path::Style::Windows), "Y:\\test");
  // A bare drive gets no separator, as that would turn a path relative to the drive's current
  // directory into one at its root.
  EXPECT_EQ(path::Join("Y:", "test", path::Style::Windows), "Y:test");
  // A bare share does get a separator: its volume is 12 characters long, not 2, so the drive
  // exception does not apply.
  EXPECT_EQ(path::Join("\\\\host\\share", "d", path::Style::Windows), "\\\\host\\share\\d");
  // The directory already ends in a separator and Join adds a second; Clean folds the two into
  // one.
  EXPECT_EQ(path::Join("\\\\?\\C:\\", "d", path::Style::Windows), "\\\\?\\C:\\d");
}

TEST(FileSystemView, TargetDirectoryListsSortedEntriesWithJoinedPaths) {
  TempDir dir;
  // The entries are created out of order, and with a capital letter among them, so that a listing
  // left unsorted or sorted without regard to case can show up.
  dir.Write("dump/zeta/a.bson", "");
  dir.Write("dump/b.bson", "12345");
  dir.Write("dump/Alpha.txt", "");
  auto view = newActualPath(dir.Path("dump"));
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_TRUE((*view)->IsDir());
  EXPECT_EQ((*view)->Path(), dir.Path("dump"));
  EXPECT_EQ((*view)->Name(), "dump");
  auto entries = (*view)->ReadDir();
  ASSERT_TRUE(entries);
  std::vector<std::string> names, paths;
  for (const auto& e : *entries) {
    names.push_back(e->Name());
    paths.push_back(e->Path());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha.txt", "b.bson", "zeta"}));  // byte order
  // Index 1 is "b.bson" because of the order checked just above; the size and directory checks
  // below rely on the same positions.
  EXPECT_EQ(paths[1], dir.Path("dump/b.bson"));
  EXPECT_EQ((*entries)[1]->Size(), 5);
  EXPECT_TRUE((*entries)[2]->IsDir());
  // The parent is the view that was listed, so its path is the target's own path.
  EXPECT_EQ((*entries)[2]->Parent()->Path(), dir.Path("dump"));
}

TEST(FileSystemView, RelativeFileTargetHasTheWorkingDirectoryAsParent) {
  TempDir dir;
  dir.Write("foo.bson", "");
  auto cwd = fs::current_path();
  fs::current_path(dir.Path());
  auto view = newActualPath("foo.bson");
  // The working directory belongs to the whole process, so it is put back before the first
  // assertion; a failing ASSERT returns at once and would leave later tests in the temporary
  // directory.
  fs::current_path(cwd);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)->Path(), "foo.bson");
  EXPECT_FALSE((*view)->IsDir());
  // "foo.bson" has no directory part, so its holder is ".", and joining "." with the name "." is
  // still ".".
  EXPECT_EQ((*view)->Parent()->Path(), ".");
}

TEST(FileSystemView, MissingTargetAndVanishedEntryFail) {
  EXPECT_FALSE(newActualPath("/nonexistent/dump"));
  TempDir dir;
  dir.Write("d/a.bson", "");
  auto view = newActualPath(dir.Path("d"));
  ASSERT_TRUE(view);
  auto entries = (*view)->ReadDir();
  ASSERT_TRUE(entries && entries->size() == 1);
  // Removed after the listing, so the entry object still exists with its old information. Stat and
  // IsDir must ask the disk again to notice.
  fs::remove(dir.Path("d/a.bson"));
  EXPECT_FALSE((*entries)[0]->Stat());
  EXPECT_FALSE((*entries)[0]->IsDir());
}

}  // namespace
}  // namespace zarvorestore
