/*
 * Checks what the input files yield, what Pos counts, how Open fails, that writes are refused and
 * in which order a stacked stream closes. Files are written to a temporary directory and the bytes
 * read back are compared with those put in. A StringReader plays standard input, so a test can
 * look at what is left in it.
 */
#include <gtest/gtest.h>

#include "base/io.h"
#include "zarvorestore/input_files.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::TempDir;

// A failed read is recorded as a test failure and gives an empty string, so the caller's
// comparison still runs instead of reaching for a missing value.
std::string readAll(common::intents::file& f) {
  auto all = base::ReadAll(f);
  EXPECT_TRUE(all) << all.error().Text();
  return all ? *all : "";
}

TEST(InputFiles, CompressedDataFileReportsCompressedBytesAndYieldsTheData) {
  TempDir dir;
  std::string plain = testing::BSONBytes(testing::Docs(200));
  std::string packed = testing::Gzip(plain);
  // The two lengths have to differ, or the Pos check below could not tell on which side of the
  // decompressor the bytes were counted.
  ASSERT_LT(packed.size(), plain.size());
  common::intents::Intent intent = testing::NewIntent("d", "c");
  realBSONFile f(dir.Write("d/c.bson.gz", packed), &intent, true);
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that Open succeeded.
  ASSERT_FALSE(f.Open());
  EXPECT_EQ(readAll(f), plain);
  EXPECT_EQ(f.Pos(), static_cast<int64_t>(packed.size()));
  EXPECT_FALSE(f.Close());
}

TEST(InputFiles, PlainDataAndMetadataFilesCountWhatTheyYield) {
  TempDir dir;
  common::intents::Intent intent = testing::NewIntent("d", "c");
  realBSONFile data(dir.Write("c.bson", "0123456789"), &intent, false);
  ASSERT_FALSE(data.Open());
  EXPECT_EQ(readAll(data), "0123456789");
  EXPECT_EQ(data.Pos(), 10);

  std::string meta = R"({"indexes":[]})";
  realMetadataFile packed(dir.Write("c.metadata.json.gz", testing::Gzip(meta)), &intent, true);
  ASSERT_FALSE(packed.Open());
  EXPECT_EQ(readAll(packed), meta);
  EXPECT_EQ(packed.Pos(), static_cast<int64_t>(meta.size()));  // decompressed bytes
  EXPECT_FALSE(packed.Close());
}

TEST(InputFiles, OpenErrorsNameTheFile) {
  common::intents::Intent intent = testing::NewIntent("d", "c");
  // An empty path fails before any file is touched, and the message names the namespace because
  // there is no path to name.
  realBSONFile noPath("", &intent, false);
  EXPECT_EQ(noPath.Open().Text(), "error reading BSON file for d.c");
  realBSONFile missing("/nonexistent/x.bson", &intent, false);
  // Only the start is compared, since the reason after it comes from the system and differs
  // between platforms.
  EXPECT_TRUE(missing.Open().Text().starts_with("error reading BSON file /nonexistent/x.bson: open "));
  realMetadataFile noMeta("", &intent, false);
  EXPECT_EQ(noMeta.Open().Text(), "error reading metadata for d.c");
  realMetadataFile missingMeta("/nonexistent/x.metadata.json", &intent, false);
  EXPECT_TRUE(missingMeta.Open().Text().starts_with("error reading metadata /nonexistent/x.metadata.json: "));
}

TEST(InputFiles, EveryKindRefusesWrites) {
  TempDir dir;
  common::intents::Intent intent = testing::NewIntent("d", "c");
  // The data and the metadata file share this path: neither parses what it opens, and reading the
  // file back at the end covers both refused writes at once.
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
    EXPECT_TRUE(base::Is(r.err, ErrInvalidWrite()));
    EXPECT_FALSE(f->Close());
  }
  std::ifstream back(path);
  std::string content((std::istreambuf_iterator<char>(back)), {});
  EXPECT_EQ(content, "abc");
}

TEST(InputFiles, StandardInputCountsAndStaysOpenAfterClose) {
  base::StringReader in("abcdef");
  stdinFile f(&in);
  ASSERT_FALSE(f.Open());
  // Four of the six bytes fit, so Pos stops at 4 and "ef" stays in the reader for the last check.
  char buf[4];
  EXPECT_EQ(f.Read(buf).n, 4u);
  EXPECT_EQ(f.Pos(), 4);
  EXPECT_FALSE(f.Close());
  // The file reads no more after Close and still tells how far it got.
  EXPECT_TRUE(base::Is(f.Read(buf).err, base::ErrClosed()));
  EXPECT_EQ(f.Pos(), 4);
  // The reader itself is untouched by Close: the rest is still there.
  char rest[8];
  EXPECT_EQ(in.Read(rest).n, 2u);
}

// A closer that fails, to see what a failing outer close leaves behind.
struct recordingStream : base::ReadCloser {
  explicit recordingStream(bool fail, bool* closed) : fail(fail), closed(closed) {}
  bool fail;
  // Points to a flag of the test, which outlives the stream: the wrapper owns the stream and
  // destroys it. A failing close leaves the flag as it was.
  bool* closed;
  base::IoResult Read(std::span<char>) override { return {0, base::ErrEOF()}; }
  base::Error Close() override {
    if (fail) return base::NewError("close failed");
    *closed = true;
    return {};
  }
};

TEST(InputFiles, WrappedCloserClosesInnerOnlyAfterOuterSucceeded) {
  // When the outer close succeeds, no error comes back and the inner flag is set; when it fails,
  // its error is returned and the inner flag stays false.
  for (bool outerFails : {false, true}) {
    bool outerClosed = false, innerClosed = false;
    wrappedReadCloser w(std::make_unique<recordingStream>(outerFails, &outerClosed),
                        std::make_unique<recordingStream>(false, &innerClosed));
    base::Error err = w.Close();
    EXPECT_EQ(static_cast<bool>(err), outerFails);
    EXPECT_EQ(innerClosed, !outerFails) << "outer fails: " << outerFails;
  }
}

}  // namespace
}  // namespace zarvorestore
