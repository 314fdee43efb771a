// Restores from archive streams built by the archive's test writer, over the
// in-memory server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "common/archive/test_archive_writer.h"
#include "zarvorestore/archive_mode.h"
#include "zarvorestore/scan.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using common::archive::testing::ArchiveWriter;
using testing::LogCapture;
using testing::TempDir;
using testing::TestRun;

const char kMetadata[] = R"({"options":{"capped":true,"size":4096},)"
                         R"("indexes":[{"v":2,"key":{"_id":1},"name":"_id_"},{"v":2,"key":{"x":1},"name":"x_1"}]})";

std::vector<std::string> DocsFrom(int first, int n) {
  std::vector<std::string> docs;
  for (int i = 0; i < n; ++i) docs.push_back(common::archive::testing::Doc(first + i, 20));
  return docs;
}

// Two databases, three collections whose blocks interleave, one empty, and
// legacy index definitions for one. The dump wrote 3 collections at once.
ArchiveWriter Sample() {
  ArchiveWriter w;
  w.prelude.Header.ConcurrentCollections = 3;
  w.Entry("test", "system.indexes").Entry("test", "a").Entry("test", "b").Entry("other", "c").Entry("other", "empty");
  w.WritePrelude();
  w.Data("test", "system.indexes",
         {*bson::Marshal(bson::D{{"v", 1}, {"key", bson::D{{"x", 1}}}, {"name", "x_1"}, {"ns", "test.a"}})});
  w.End("test", "system.indexes");
  w.Data("test", "a", DocsFrom(0, 3)).Data("test", "b", DocsFrom(100, 2)).Data("other", "c", DocsFrom(200, 1));
  w.Data("test", "a", DocsFrom(3, 4)).End("test", "b").Data("other", "c", DocsFrom(201, 2));
  w.End("test", "a").End("other", "c").End("other", "empty");
  return w;
}

void ExpectSampleRestored(TestRun& run, LogCapture& log, const std::string& location) {
  EXPECT_EQ(run.server->Docs("test.a").size(), 7u);
  EXPECT_EQ(run.server->Docs("test.b").size(), 2u);
  EXPECT_EQ(run.server->Docs("other.c").size(), 3u);
  EXPECT_TRUE(run.server->Has("other.empty"));
  EXPECT_FALSE(run.server->Has("test.system.indexes"));
  // The index definitions were read from the stream before any collection.
  auto indexes = run.server->Commands("createIndexes");
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(indexes[0].db, "test");
  EXPECT_EQ(*indexes[0].doc[0].value.Get<std::string>(), "a");
  EXPECT_TRUE(log.Has("restoring test.b from " + location));
  EXPECT_TRUE(log.Has("finished restoring test.a (7 documents)"));
  EXPECT_TRUE(log.Has("finished restoring other.empty (0 documents)"));
  EXPECT_TRUE(log.Has("\tdone\n"));
}

TEST(ArchiveRestore, FromAFileADirectoryAndStandardInputPlainAndCompressed) {
  const std::string stream = Sample().out;
  const std::string gz = testing::Gzip(stream);
  for (bool gzip : {false, true}) {
    const std::string& bytes = gzip ? gz : stream;
    std::vector<std::string> extra;
    if (gzip) extra.push_back("--gzip");

    TempDir dir;
    std::string file = dir.Write("x.archive", bytes);
    std::string holder = dir.Path("holder");
    dir.Write(std::string("holder/") + (gzip ? "archive.gz" : "archive"), bytes);
    // The other name in the directory is a decoy: the wrong one must not be read.
    dir.Write(std::string("holder/") + (gzip ? "archive" : "archive.gz"), "not an archive");

    struct Case {
      std::string flag, location;
    };
    for (const Case& c :
         {Case{"--archive=" + file, "archive '" + file + "'"}, Case{"--archive=" + holder, "archive '" + holder + "'"},
          Case{"--archive", "archive on stdin"}}) {
      SCOPED_TRACE(c.flag + (gzip ? " --gzip" : ""));
      std::vector<std::string> args = extra;
      args.push_back(c.flag);
      LogCapture log;
      base::StringReader in(bytes);
      TestRun run(args, nullptr, {.stdinReader = &in});
      base::Error err = run.restore.Restore();
      ASSERT_FALSE(err) << err.Text();
      ExpectSampleRestored(run, log, c.location);
      EXPECT_TRUE(log.Has("archive format version \"0.1\""));
      EXPECT_TRUE(log.Has("creating intents for archive"));
    }
  }
}

// Standard input as a pipe gives it: each read returns at most `piece`
// bytes; after `hold` bytes it waits (up to five seconds) until `ready` says
// the bytes handed out so far have been used.
class PipeLikeStdin : public base::Reader {
 public:
  PipeLikeStdin(std::string bytes, size_t piece, size_t hold, std::function<bool()> ready)
      : bytes_(std::move(bytes)), piece_(piece), hold_(hold), ready_(std::move(ready)) {}
  base::IoResult Read(std::span<char> buf) override {
    ++reads;
    if (pos_ == hold_) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!ready_() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      usedBeforeMore = ready_();
    }
    if (pos_ == bytes_.size()) return {0, base::ErrEOF()};
    size_t end = std::min({bytes_.size(), pos_ + piece_, pos_ < hold_ ? hold_ : bytes_.size()});
    size_t n = std::min(buf.size(), end - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  int reads = 0;
  bool usedBeforeMore = false;

 private:
  std::string bytes_;
  size_t piece_, hold_, pos_ = 0;
  std::function<bool()> ready_;
};

TEST(ArchiveRestore, StandardInputIsReadInLargePiecesAndUsedAsItArrives) {
  // The first collection ends before the stream pauses: it must reach the
  // server with only the bytes the pipe has given so far, and the thousands
  // of small documents must not cost a read each.
  const int kDocs = 300;
  ArchiveWriter w;
  w.Entry("test", "first").Entry("test", "second").WritePrelude();
  w.Data("test", "first", DocsFrom(0, 3)).End("test", "first");
  const size_t hold = w.out.size();
  w.Data("test", "second", DocsFrom(0, kDocs)).End("test", "second");
  TestRun* current = nullptr;
  PipeLikeStdin in(w.out, 64 << 10, hold, [&] { return current && current->server->Docs("test.first").size() == 3; });
  TestRun run({"-j", "1", "--archive"}, nullptr, {.stdinReader = &in});
  current = &run;
  base::Error err = run.restore.Restore();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(in.usedBeforeMore);
  EXPECT_EQ(run.server->Docs("test.second").size(), static_cast<size_t>(kDocs));
  EXPECT_LT(in.reads, 20) << "bytes: " << w.out.size();
}

TEST(ArchiveRestore, SerialRestoreOfAnArchiveWrittenOneCollectionAtATime) {
  // With no parallel collections each receiver still gets its buffer; a
  // document larger than the pipeline's own read needs it.
  ArchiveWriter w;
  w.Entry("test", "a").Entry("test", "b").WritePrelude();
  w.Data("test", "a", {common::archive::testing::Doc(1, 100000), common::archive::testing::Doc(2)}).End("test", "a");
  w.Data("test", "b", DocsFrom(0, 5)).End("test", "b");
  TempDir dir;
  std::string file = dir.Write("a.archive", w.out);
  LogCapture log;
  TestRun run({"-j", "0", "--archive=" + file});
  base::Error err = run.restore.Restore();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(run.server->Docs("test.a").size(), 2u);
  EXPECT_EQ(run.server->Docs("test.b").size(), 5u);
}

TEST(ArchiveRestore, MoreInterleavedNamespacesThanRoutinesGetRoutinesOfTheirOwn) {
  // Five namespaces open at once; every round has a block of each.
  ArchiveWriter w;
  const int kNamespaces = 5, kRounds = 4;
  for (int n = 0; n < kNamespaces; ++n) w.Entry("test", "c" + std::to_string(n));
  w.WritePrelude();
  for (int r = 0; r < kRounds; ++r) {
    for (int n = 0; n < kNamespaces; ++n) w.Data("test", "c" + std::to_string(n), DocsFrom(10 * r, 3));
  }
  for (int n = 0; n < kNamespaces; ++n) w.End("test", "c" + std::to_string(n));
  for (std::string j : {"0", "1", "2"}) {
    SCOPED_TRACE("-j " + j);
    TempDir dir;
    LogCapture log;
    TestRun run({"-j", j, "--archive=" + dir.Write("a.archive", w.out)});
    base::Error err = run.restore.Restore();
    ASSERT_FALSE(err) << err.Text();
    for (int n = 0; n < kNamespaces; ++n) {
      EXPECT_EQ(run.server->Docs("test.c" + std::to_string(n)).size(), size_t{3 * kRounds}) << n;
    }
  }
}

TEST(ArchiveRestore, ANamespaceRepeatedAfterItsEndFailsTheRunWithoutASecondReader) {
  ArchiveWriter w;
  w.Entry("test", "a").Entry("test", "b").WritePrelude();
  w.Data("test", "a", DocsFrom(0, 3)).End("test", "a").Data("test", "b", DocsFrom(0, 2));
  w.Data("test", "a", DocsFrom(3, 3)).End("test", "a").End("test", "b");
  TempDir dir;
  LogCapture log;
  TestRun run({"--archive=" + dir.Write("a.archive", w.out)});
  base::Error err = run.restore.Restore();
  EXPECT_NE(err.Text().find("namespace test.a continues after its end block"), std::string::npos) << err.Text();
  // The documents after the end block never reach the server. Those before
  // it may not either: the failure cuts off the run's sessions, test.a's
  // inserts among them when they are still under way.
  EXPECT_LE(run.server->Docs("test.a").size(), 3u);
}

TEST(ArchiveRestore, HeaderRaisesTheParallelCountsWithinACap) {
  struct Case {
    int header;
    std::vector<std::string> flags;
    int parallel, workers;  // after the run
    bool logged;
  };
  const Case cases[] = {
      {8, {}, 8, 8, true},
      {2, {}, 4, 1, false},
      {8, {"-j", "16"}, 16, 1, false},
      {1000, {}, 64, 64, true},                                        // a hostile header is capped
      {8, {"--numInsertionWorkersPerCollection", "20"}, 8, 20, true},  // never lowered
  };
  for (const Case& c : cases) {
    // The stream ends after the prelude: the run fails before it starts
    // any collection, but after it has settled its counts.
    ArchiveWriter w;
    w.prelude.Header.ConcurrentCollections = c.header;
    w.Entry("test", "a").WritePrelude();
    TempDir dir;
    std::vector<std::string> args = c.flags;
    args.push_back("--archive=" + dir.Write("a.archive", w.out));
    SCOPED_TRACE(args.front());
    LogCapture log;
    TestRun run(args);
    EXPECT_TRUE(run.restore.Restore());
    EXPECT_EQ(run.output.NumParallelCollections, c.parallel);
    EXPECT_EQ(run.output.NumInsertionWorkers, c.workers);
    EXPECT_EQ(log.Has(base::Sprintf(
                  "setting number of parallel collections to number of parallel collections in archive (%v)",
                  std::min(c.header, 64))),
              c.logged);
  }
}

TEST(ArchiveRestore, IntentsReadTheirMetadataFromThePrelude) {
  ArchiveWriter w;
  w.Entry("test", "a", kMetadata).Entry("test", "b").WritePrelude();
  TempDir dir;
  std::string file = dir.Write("m.archive", w.out);
  ArchiveInput input(file, false, nullptr);
  DirLikePtr target;
  ASSERT_FALSE(input.openArchive(target));
  OutputOptions output;
  input.prepareArchiveDemux(output);
  auto manager = common::intents::CreateIntentManager();
  ASSERT_FALSE(Scan({.archive = true}, *manager, &input).CreateAllIntents(target, "", ""));
  auto a = manager->IntentForNamespace("test.a");
  ASSERT_TRUE(a && a->MetadataFile && a->BSONFile);
  EXPECT_EQ(a->MetadataLocation, "archive '" + file + "'");
  EXPECT_EQ(a->Location, "archive '" + file + "'");
  // Read twice, as the run may: each Open starts over.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(a->MetadataFile->Open());
    auto text = base::ReadAll(*a->MetadataFile);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, kMetadata);
    EXPECT_TRUE(a->MetadataFile->Close().ok());
  }
  auto b = manager->IntentForNamespace("test.b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->MetadataFile);
}

// The stream with a legacy index collection and the oplog ahead of
// the collections, as the dump writes them.
ArchiveWriter WithSpecials() {
  ArchiveWriter w;
  w.prelude.Header.ConcurrentCollections = 2;
  w.Entry("", "oplog").Entry("test", "system.indexes").Entry("test", "a");
  w.Entry("keep", "k").Entry("keep", "skip").WritePrelude();
  std::vector<std::string> legacy = {
      *bson::Marshal(bson::D{{"v", 1}, {"key", bson::D{{"x", 1}}}, {"name", "x_1"}, {"ns", "test.a"}})};
  w.Data("test", "system.indexes", legacy).End("test", "system.indexes");
  w.Data("test", "a", DocsFrom(0, 2)).Data("keep", "k", DocsFrom(10, 3)).Data("keep", "skip", DocsFrom(20, 1));
  w.End("test", "a").End("keep", "k").End("keep", "skip");
  w.Data("", "oplog", DocsFrom(300, 2)).End("", "oplog");
  return w;
}

TEST(ArchiveRestore, SpecialCollectionsAreCachedAndUnwantedOnesDiscarded) {
  TempDir dir;
  std::string file = dir.Write("s.archive", WithSpecials().out);
  {
    // A full restore: the legacy definitions serve test.a, the oplog (no
    // replay asked) is discarded.
    LogCapture log;
    TestRun run({"--archive=" + file});
    base::Error err = run.restore.Restore();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(run.server->Docs("test.a").size(), 2u);
    EXPECT_EQ(run.server->Docs("keep.k").size(), 3u);
    EXPECT_FALSE(run.server->Has("test.system.indexes"));
    EXPECT_FALSE(run.server->Has(".oplog"));
    EXPECT_TRUE(log.Has("no metadata; falling back to system.indexes"));
    EXPECT_EQ(run.server->Commands("createIndexes").size(), 1u);
    EXPECT_TRUE(log.Has("\tdone\n"));
  }
  {
    // One collection of one database: everything else is muted.
    LogCapture log;
    TestRun run({"-d", "keep", "-c", "k", "--archive=" + file});
    base::Error err = run.restore.Restore();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(run.server->Docs("keep.k").size(), 3u);
    EXPECT_FALSE(run.server->Has("keep.skip"));
    EXPECT_FALSE(run.server->Has("test.a"));
    EXPECT_TRUE(log.Has("\tdone\n"));
  }
}

TEST(ArchiveRestore, DamagedStreamsFailWithTheirOwnError) {
  ArchiveWriter whole = Sample();
  ArchiveWriter prelude;
  prelude.Entry("test", "a").Entry("test", "b").WritePrelude();
  const size_t preludeSize = prelude.out.size();

  ArchiveWriter badSum;
  badSum.Entry("test", "a").WritePrelude().Data("test", "a", DocsFrom(0, 3));
  const int64_t wrong = badSum.Checksum("test", "a") + 1;
  badSum.End("test", "a", wrong);

  ArchiveWriter between = prelude;
  between.Data("test", "a", DocsFrom(0, 2)).End("test", "a").Data("test", "b", DocsFrom(5, 1));

  ArchiveWriter unknown;
  unknown.Entry("test", "a").WritePrelude().Data("test", "zz", DocsFrom(0, 1)).End("test", "zz");

  ArchiveWriter cut = prelude;
  cut.Data("test", "a", DocsFrom(0, 2));
  // Without the terminator and the last 5 bytes of the second document.
  const std::string cutInDoc = cut.out.substr(0, cut.out.size() - 4 - 5);

  std::string badMagic = whole.out;
  badMagic[3] = static_cast<char>(0x80);

  struct Case {
    std::string name, stream, error;
  };
  const Case cases[] = {
      {"bad magic", badMagic, "stream or file does not appear to be a zarvodump archive"},
      {"only the magic number", whole.out.substr(0, 4), "EOF"},
      {"cut inside a document", cutInDoc,
       "corruption found in archive; ParserConsumer.BodyBSON() ( corruption found in archive; read bson ( "
       "unexpected EOF ) )"},
      {"checksum mismatch", badSum.out,
       base::Sprintf("corruption found in archive; ParserConsumer.HeaderBSON() ( CRC mismatch for namespace "
                     "test.a, %v!=%v )",
                     wrong - 1, wrong)},
      {"cut between blocks", between.out,
       "corruption found in archive; ParserConsumer.End ( error demultiplexing archive; archive finished but "
       "contained files were unfinished ([test.b]) )"},
      {"cut right after the prelude", prelude.out.substr(0, preludeSize),
       "corruption found in archive; ParserConsumer.End ( error demultiplexing archive; archive finished but "
       "contained files were unfinished ([test.a test.b]) )"},
      {"namespace not in the prelude", unknown.out, "no intent for collection in archive: test.zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log;
    TestRun run({"--archive=" + dir.Write("bad.archive", c.stream)});
    base::Error err = run.restore.Restore();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_FALSE(log.Has("\tdone\n"));
  }
}

TEST(ArchiveRestore, AFailedCollectionEndsTheRunWithItsOwnError) {
  // Both collections are in flight when one fails; the stream goes on with
  // blocks of both, which nobody reads any more.
  ArchiveWriter w;
  w.prelude.Header.ConcurrentCollections = 2;
  w.Entry("test", "a").Entry("test", "b").WritePrelude();
  for (int i = 0; i < 20; ++i) w.Data("test", "a", DocsFrom(10 * i, 10)).Data("test", "b", DocsFrom(10 * i, 10));
  w.End("test", "a").End("test", "b");
  for (bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "serial" : "parallel");
    TempDir dir;
    std::vector<std::string> args = {"--stopOnError", "--archive=" + dir.Write("a.archive", w.out)};
    if (serial) args.insert(args.end(), {"-j", "0"});
    LogCapture log;
    TestRun run(args);
    run.opts->HiddenOptions->BulkBufferSize = 1;          // each document is its own insert
    run.server->Create("test.a", {bson::D{{"_id", 5}}});  // the sixth document collides
    base::Error err = run.restore.Restore();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("insertion error: E11000 duplicate key error"), std::string::npos) << err.Text();
    EXPECT_TRUE(err.Text().starts_with("test.a: ")) << err.Text();
    EXPECT_FALSE(log.Has("\tdone\n"));
  }
}

TEST(ArchiveRestore, MissingArchiveAndGzipOverPlainData) {
  TempDir dir;
  {
    TestRun run({"--archive=" + dir.Path("nowhere")});
    base::Error err = run.restore.Restore();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(dir.Path("nowhere")), std::string::npos) << err.Text();
  }
  {
    // A directory without the compressed name under --gzip.
    dir.Write("holder/archive", Sample().out);
    TestRun run({"--gzip", "--archive=" + dir.Path("holder")});
    base::Error err = run.restore.Restore();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("archive.gz"), std::string::npos) << err.Text();
  }
  {
    TestRun run({"--gzip", "--archive=" + dir.Write("plain.archive", Sample().out)});
    EXPECT_TRUE(run.restore.Restore());
  }
}

}  // namespace
}  // namespace zarvorestore
