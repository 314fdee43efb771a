// The dump directory's names and paths, and the output files' writers,
// including writers that fail and a device that is full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/gzip.h"
#include "zarvodump/files.h"
#include "zarvodump/names.h"
#include "zarvodump/oplog.h"
#include "zarvodump/settings.h"

namespace zarvodump {
namespace {

namespace fs = std::filesystem;

std::string Doc(size_t size, char fill = 'x') {
  // A document of exactly `size` bytes: length, one string element, end.
  std::string d(4, '\0');
  d += '\x02';
  d += "s";
  d += '\0';
  size_t strLen = size - 4 - 3 - 4 - 1;  // length prefix, type+key, string length, final zero
  uint32_t n = static_cast<uint32_t>(strLen);
  d.append(reinterpret_cast<const char*>(&n), 4);
  d.append(strLen - 1, fill);
  d += '\0';
  d += '\0';
  uint32_t total = static_cast<uint32_t>(d.size());
  std::memcpy(d.data(), &total, 4);
  return d;
}

// Records each write; fails every write from the given one on.
class recordingWriter : public base::Writer {
 public:
  explicit recordingWriter(int failFrom = -1) : failFrom_(failFrom) {}
  base::IoResult Write(std::string_view data) override {
    if (failFrom_ >= 0 && static_cast<int>(writes.size()) >= failFrom_) {
      return {0, base::NewError("write failed")};
    }
    writes.emplace_back(data);
    return {data.size(), {}};
  }
  std::vector<std::string> writes;

 private:
  int failFrom_;
};

TEST(AtomicFlusher, EveryWriteReachingTheFileEndsOnADocumentBoundary) {
  recordingWriter dst;
  atomicFlusher w(dst, 100);
  std::vector<std::string> docs = {Doc(40, 'a'), Doc(40, 'b'), Doc(40, 'c'), Doc(250, 'd'), Doc(30, 'e')};
  std::string all;
  for (const auto& d : docs) {
    ASSERT_FALSE(w.Write(d).err);
    all += d;
  }
  ASSERT_FALSE(w.Flush());
  // a+b fit; c flushes them; the large d flushes c and goes through whole; e
  // stays until the flush.
  ASSERT_EQ(dst.writes.size(), 4u);
  EXPECT_EQ(dst.writes[0], docs[0] + docs[1]);
  EXPECT_EQ(dst.writes[1], docs[2]);
  EXPECT_EQ(dst.writes[2], docs[3]);
  EXPECT_EQ(dst.writes[3], docs[4]);
  std::string joined;
  for (const auto& x : dst.writes) joined += x;
  EXPECT_EQ(joined, all);
}

TEST(AtomicFlusher, AFailedFlushIsReportedByTheWriteThatNeededIt) {
  recordingWriter dst(0);
  atomicFlusher w(dst, 100);
  EXPECT_FALSE(w.Write(Doc(60)).err);   // buffered
  base::IoResult r = w.Write(Doc(60));  // needs the flush, which fails
  EXPECT_EQ(r.err.Text(), "write failed");
  EXPECT_EQ(w.Flush().Text(), "write failed");
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("zarvodump_unit_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Path(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  fs::path path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RealBSONFile, WritesDocumentsPlainOrGzippedAndCreatesItsFolders) {
  TempDir dir;
  std::string docs = Doc(100, 'a') + Doc(40000, 'b') + Doc(20, 'c');
  for (bool gzip : {false, true}) {
    std::string path = dir.Path(gzip ? "out/d/c.bson.gz" : "out/d/c.bson");
    realBSONFile f(path, "d.c", gzip);
    ASSERT_FALSE(f.Open());
    for (size_t off = 0; off < docs.size();) {
      size_t n = *bson::DocumentLength(std::string_view(docs).substr(off));
      ASSERT_FALSE(f.Write(std::string_view(docs).substr(off, n)).err);
      off += n;
    }
    ASSERT_FALSE(f.Close());
    EXPECT_FALSE(f.Close());  // a second close does nothing
    std::string bytes = ReadFile(path);
    if (gzip) {
      base::StringReader in(bytes);
      base::GzipReader gz(in);
      bytes = *base::ReadAll(gz);
    }
    EXPECT_EQ(bytes, docs) << gzip;
  }
  std::string buf(4, '\0');
  EXPECT_EQ(realBSONFile(dir.Path("x"), "d.x", false).Read(std::span(buf)).err.Text(), errInvalidArgument().Text());
}

TEST(RealBSONFile, OpenFailures) {
  TempDir dir;
  EXPECT_EQ(realBSONFile("", "d.c", false).Open().Text(), "error creating BSON file without a path, namespace: d.c");
  // A file where the folder should be.
  std::ofstream(dir.Path("blocker"), std::ios::binary) << "x";
  base::Error err = realBSONFile(dir.Path("blocker/c.bson"), "d.c", false).Open();
  EXPECT_TRUE(err.Text().starts_with("error creating directory for BSON file ")) << err.Text();
  err = realBSONFile(dir.Path("blocker"), "d.c", false).Open();  // fine: truncates the file
  EXPECT_FALSE(err) << err.Text();
  fs::create_directories(dir.Path("adir"));
  err = realBSONFile(dir.Path("adir"), "d.c", false).Open();
  EXPECT_TRUE(err.Text().starts_with("error creating BSON file ")) << err.Text();
  EXPECT_EQ(realMetadataFile("", "d", "c", false).Open().Text(), "No metadata path for d.c");
}

// A device without space: every write that reaches it fails. Whatever the
// buffering or compression keeps until the close, the close must report it.
TEST(OutputFiles, AFullDeviceFailsAtTheLatestOnClose) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  for (bool gzip : {false, true}) {
    realBSONFile data("/dev/full", "d.c", gzip);
    ASSERT_FALSE(data.Open());
    base::Error err = data.Write(Doc(64)).err;
    if (!err) err = data.Close();
    EXPECT_TRUE(err) << "data file, gzip " << gzip;

    realMetadataFile meta("/dev/full", "d", "c", gzip);
    ASSERT_FALSE(meta.Open());
    err = meta.Write("{\"indexes\":[]}").err;
    if (!err) err = meta.Close();
    EXPECT_TRUE(err) << "metadata file, gzip " << gzip;
  }
}

TEST(StdoutFile, WritesThroughAndForgetsItsWriterOnClose) {
  recordingWriter out;
  stdoutFile f(&out);
  ASSERT_FALSE(f.Open());
  EXPECT_FALSE(f.Write("abc").err);
  EXPECT_FALSE(f.Close());
  EXPECT_TRUE(f.Write("def").err);
  EXPECT_EQ(out.writes, std::vector<std::string>{"abc"});

  recordingWriter failing(0);
  stdoutFile g(&failing);
  EXPECT_EQ(g.Write("abc").err.Text(), "write failed");
}

TEST(Names, PathSeparators) {
  const std::tuple<std::string, bool, char32_t> cases[] = {
      {"plain", false, 0},
      {"a/b", true, '/'},
      {"a\\b/c", true, '\\'},
      {"", false, 0},
      {"\xd0\x96\xd1\x83/x", true, '/'},  // Cyrillic letters, then a slash
      {"\xd9\x85\xd8\xb1", false, 0},     // Arabic letters
      {"\xff/", true, '/'},               // an invalid byte counts as a replacement character
  };
  for (const auto& [text, found, sep] : cases) {
    auto [f, c] = checkStringForPathSeparator(text);
    EXPECT_EQ(f, found) << text;
    EXPECT_EQ(c, sep) << text;
  }
}

TEST(Names, WhatAFileSystemCannotHold) {
  const std::tuple<std::string, bool, bool> cases[] = {
      // name, as a folder (database), refused
      {"people", false, false},
      {"people", true, false},
      {"a.b.c", false, false},
      {"\xd0\x96\xd1\x83", false, false},
      {"consoles", false, false},
      {"com0", false, true},  // a device too, as are the superscript digits
      {".", false, true},
      {"..", true, true},
      {"con", false, true},
      {"CON", true, true},
      {"nul.txt", false, true},
      {"com1", false, true},
      {"LPT9.x", false, true},
      {"aux ", false, true},
      {"a:b", false, true},
      {"a<b", false, true},
      {"a>b", false, true},
      {"a\"b", false, true},
      {"a|b", false, true},
      {"a?b", false, true},
      {"a*b", false, true},
      {std::string("a\x01") + "b", false, true},
      {"a\x1f", false, true},
      // A trailing dot or blank matters for a folder; a collection's file
      // gets an extension after it.
      {"db.", true, true},
      {"db ", true, true},
      {"c.", false, false},
      {"c ", false, false},
  };
  for (const auto& [name, folder, refused] : cases) {
    EXPECT_EQ(!unsafeFileName(name, folder).empty(), refused) << "'" << name << "' folder " << folder;
  }
}

TEST(Names, JoinPath) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"dump", "d", "c.bson"}, "dump/d/c.bson"},
      {{"dump", "", "oplog.bson"}, "dump/oplog.bson"},
      {{"./out/", "d", "c.bson"}, "out/d/c.bson"},
      {{"a/../b", "d", "c"}, "b/d/c"},
      {{"../up", "d", "c"}, "../up/d/c"},
      {{"/root", "..", "x"}, "/x"},
      {{"/", "d"}, "/d"},
      {{"a//b", "c"}, "a/b/c"},
      {{"", ""}, ""},
      {{"a", ".."}, "."},
  };
  for (const auto& [parts, want] : cases) {
    std::string got = joinPath(parts);
#ifdef _WIN32
    std::replace(got.begin(), got.end(), '\\', '/');
#endif
    EXPECT_EQ(got, want);
  }
#ifdef _WIN32
  // A network share keeps its two leading separators; a drive its letter.
  EXPECT_EQ(joinPath({"\\\\server\\share", "d", "c.bson"}), "\\\\server\\share\\d\\c.bson");
  EXPECT_EQ(joinPath({"C:\\", "d"}), "C:\\d");
#endif
}

// An output file whose open and close fail as told, counting the closes.
class scriptedFile : public common::intents::file {
 public:
  base::Error Open() override { return openErr; }
  base::IoResult Write(std::string_view data) override { return {data.size(), {}}; }
  base::Error Close() override {
    ++closes;
    return closeErr;
  }
  base::IoResult Read(std::span<char>) override { return {0, errInvalidArgument()}; }
  int64_t Pos() override { return NilPos; }

  base::Error openErr, closeErr;
  int closes = 0;
};

TEST(OutputFiles, AFailedOpenIsClosedAgainAndReportedAsItIs) {
  for (bool fails : {false, true}) {
    scriptedFile f;
    if (fails) f.openErr = base::NewError("no room");
    base::Error err = openOutput(f);
    EXPECT_EQ(err.Text(), fails ? "no room" : "") << fails;
    EXPECT_EQ(f.closes, fails ? 1 : 0) << fails;  // a good open leaves the file open
  }
}

TEST(OutputFiles, TheCloseAfterACopyReportsTheCopysErrorFirstThenItsOwn) {
  struct Case {
    const char* copyErr;  // empty: the copy succeeded
    const char* closeErr;
    std::string want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"error reading collection: gone", "", "error reading collection: gone"},
      {"", "trailer failed", "error writing to file: trailer failed"},
      {"error reading collection: gone", "trailer failed", "error reading collection: gone"},
  };
  for (const auto& c : cases) {
    scriptedFile f;
    if (*c.closeErr) f.closeErr = base::NewError(c.closeErr);
    base::Error copyErr = *c.copyErr ? base::NewError(c.copyErr) : base::Error();
    base::Error err = closeAfterCopy(f, copyErr);
    EXPECT_EQ(err.Text(), c.want) << c.copyErr << " / " << c.closeErr;
    EXPECT_EQ(f.closes, 1) << "the file is closed whatever the copy did";
    if (*c.copyErr) {
      EXPECT_TRUE(base::Is(err, copyErr));
    }
  }
}

TEST(Names, OutputPathAndExclusions) {
  Settings settings;
  EXPECT_EQ(settings.outputPath("d", "c.bson"), joinPath({"dump", "d", "c.bson"}));
  EXPECT_EQ(settings.outputPath("", "oplog.bson"), joinPath({"dump", "oplog.bson"}));
  settings.Out = "elsewhere";
  EXPECT_EQ(settings.outputPath("d", "c.metadata.json"), joinPath({"elsewhere", "d", "c.metadata.json"}));

  settings.ExcludedCollections = {"skip"};
  settings.ExcludedCollectionPrefixes = {"tmp_"};
  EXPECT_TRUE(settings.shouldSkipCollection("skip"));
  EXPECT_FALSE(settings.shouldSkipCollection("skipped"));
  EXPECT_TRUE(settings.shouldSkipCollection("tmp_1"));
  EXPECT_FALSE(settings.shouldSkipCollection("x_tmp_1"));
  settings.ExcludedCollectionPrefixes = {""};
  EXPECT_TRUE(settings.shouldSkipCollection("anything"));
}

TEST(Oplog, TimestampsCompareAsUnsignedSecondsThenIncrement) {
  struct Case {
    bson::Timestamp oldest, start;
    bool reaches;
  };
  const Case cases[] = {
      {{100, 1}, {100, 1}, true},  // the start entry itself is still there
      {{100, 1}, {100, 2}, true},
      {{100, 2}, {100, 1}, false},  // rolled past it
      {{99, 9}, {100, 0}, true},
      // Seconds from 2^31 on: as signed 64-bit numbers these would order the
      // other way round.
      {{0x80000000u, 0}, {0x7fffffffu, 5}, false},
      {{0x7fffffffu, 5}, {0x80000000u, 0}, true},
      {{0xffffffffu, 0xffffffffu}, {1, 0}, false},
      {{100, 0x80000000u}, {100, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oplogReaches(c.oldest, c.start), c.reaches)
        << c.oldest.t << ":" << c.oldest.i << " vs " << c.start.t << ":" << c.start.i;
  }
}

}  // namespace
}  // namespace zarvodump
