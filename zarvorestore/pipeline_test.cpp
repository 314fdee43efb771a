/*
 * Runs whole restores through TestRun, which takes command-line arguments and pairs a run with a
 * test server whose documents, drops and insert safeties can be inspected afterwards. Tests using
 * files write a small dump into a TempDir and point the run at it; the standard-input tests hand
 * in a reader instead. Error texts and log lines are part of what is checked, so rewording a
 * message in the restore code breaks tests here. LogCapture collects the log, and where a test
 * uses one it is created before the run starts.
 */
#include <gtest/gtest.h>

#include "common/util/util.h"
#include "zarvorestore/collection_restorer.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::BSONBytes;
using testing::Docs;
using testing::LogCapture;
using testing::TempDir;
using testing::TestRun;

// Each file becomes the collection named by its directory and file name, so dump/test/a.bson ends
// up as test.a. The empty file matters as much as the large one: with no documents to insert,
// test.empty exists only if the restore creates it explicitly.
TEST(Restore, FullRestoreOfADumpDirectory) {
  TempDir dir;
  dir.Write("dump/test/a.bson", BSONBytes(Docs(3)));
  dir.Write("dump/test/b.bson", BSONBytes(Docs(1)));
  dir.Write("dump/test/empty.bson", "");
  dir.Write("dump/other/c.bson.gz", testing::Gzip(BSONBytes(Docs(5))));  // not read without --gzip
  dir.Write("dump/other/big.bson", BSONBytes(Docs(2500)));
  LogCapture log;
  TestRun run({"--dir=" + dir.Path("dump")});
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the run succeeded.
  ASSERT_FALSE(run.restore.Restore());
  EXPECT_EQ(run.server->Docs("test.a").size(), 3u);
  EXPECT_EQ(run.server->Docs("test.b").size(), 1u);
  EXPECT_TRUE(run.server->Has("test.empty"));
  EXPECT_FALSE(run.server->Has("other.c"));
  EXPECT_EQ(run.server->Docs("other.big").size(), 2500u);
  EXPECT_TRUE(log.Has("finished restoring test.a (3 documents)"));
  // One document is logged in the singular, while zero and three take the plural.
  EXPECT_TRUE(log.Has("finished restoring test.b (1 document)"));
  EXPECT_TRUE(log.Has("finished restoring test.empty (0 documents)"));
  // The tab before and the newline after pin the whole message, so a longer line that merely
  // contains the word does not pass.
  EXPECT_TRUE(log.Has("\tdone\n"));
  // A standalone server gets w 1 for the inserts.
  for (const auto& s : run.server->insertSafeties) EXPECT_EQ(s, (testing::Safety(1)));
}

// A parallel count of 0 must still restore every collection, here with 0 and with 3 insertion
// workers.
TEST(Restore, GzipDumpSerialAndWithZeroWorkers) {
  for (std::string workers : {"0", "3"}) {
    TempDir dir;
    dir.Write("dump/test/a.bson.gz", testing::Gzip(BSONBytes(Docs(40))));
    dir.Write("dump/test/b.bson", BSONBytes(Docs(2)));
    TestRun run({"--gzip", "-j", "0", "--numInsertionWorkersPerCollection", workers, "--dir=" + dir.Path("dump")});
    ASSERT_FALSE(run.restore.Restore());
    // Zero workers still inserts everything: one worker is the least.
    EXPECT_EQ(run.server->Docs("test.a").size(), 40u) << "workers " << workers;
    // Under --gzip the plain .bson file is passed over, the mirror image of the .gz file skipped
    // without the flag.
    EXPECT_FALSE(run.server->Has("test.b"));
  }
}

// The second argument of Docs is the first _id, so the stored and dumped documents never share
// one. For test.a, 5 old and 2 dumped documents would add up to 7 without the drop; exactly 2
// shows the old ones went. Collections absent from the dump are left alone.
TEST(Restore, DropRecreatesDumpedCollectionsButNeverSystemOnes) {
  TempDir dir;
  dir.Write("dump/test/a.bson", BSONBytes(Docs(2)));
  dir.Write("dump/test/system.js.bson", BSONBytes(Docs(1, 100)));
  TestRun run({"--drop", "--dir=" + dir.Path("dump")});
  run.server->Create("test.a", Docs(5, 50));
  run.server->Create("test.system.js", Docs(1, 0));
  run.server->Create("test.untouched", Docs(1));
  LogCapture log;
  ASSERT_FALSE(run.restore.Restore());
  EXPECT_EQ(run.server->Docs("test.a").size(), 2u);
  EXPECT_EQ(run.server->Docs("test.system.js").size(), 2u);  // appended
  EXPECT_EQ(run.server->Docs("test.untouched").size(), 1u);
  EXPECT_EQ(run.server->drops, std::vector<std::string>{"test.a"});
  EXPECT_TRUE(log.Has("cannot drop system collection test.system.js, skipping"));
}

// Docs(10) carries _id 0 to 9 and the server already holds _id 3, so exactly one insert collides.
TEST(Restore, InsertErrorsArePassedOverUnlessStopOnError) {
  for (bool stop : {false, true}) {
    TempDir dir;
    dir.Write("dump/test/a.bson", BSONBytes(Docs(10)));
    std::vector<std::string> args = {"--dir=" + dir.Path("dump")};
    if (stop) args.push_back("--stopOnError");
    TestRun run(args);
    run.server->Create("test.a", Docs(1, 3));  // _id 3 exists already
    LogCapture log;
    base::Error err = run.restore.Restore();
    if (!stop) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(run.server->Docs("test.a").size(), 10u);  // nine new ones plus the old one
      EXPECT_TRUE(log.Has("error: E11000 duplicate key error"));
      // The logged count is 10 although only nine inserts succeeded: a refused document still
      // counts as restored here.
      EXPECT_TRUE(log.Has("finished restoring test.a (10 documents)"));
    } else {
      EXPECT_TRUE(err.Text().starts_with("test.a: error restoring from " + dir.Path("dump/test/a.bson") +
                                         ": insertion error: E11000 duplicate key error"))
          << err.Text();
      // Documents 0, 1 and 2 go in before the collision, which with the old document makes 4.
      EXPECT_EQ(run.server->Docs("test.a").size(), 4u);  // ordered: stops at _id 3
    }
  }
}

TEST(Restore, DamagedDataFiles) {
  // A document whose element has no valid type: refused by --objcheck before sending.
  std::string bad("\x08\x00\x00\x00\x42\x61\x00\x00", 8);
  {
    TempDir dir;
    dir.Write("dump/test/a.bson", BSONBytes(Docs(2)) + bad);
    TestRun run({"--objcheck", "--stopOnError", "--dir=" + dir.Path("dump")});
    base::Error err = run.restore.Restore();
    EXPECT_NE(err.Text().find(": insertion error: invalid object: "), std::string::npos) << err.Text();
  }
  {
    TempDir dir;
    std::string data = BSONBytes(Docs(3));
    // Cutting four bytes damages only the third document, so the two before it still arrive. The
    // run fails even without --stopOnError, because that option governs insert errors and not an
    // unreadable file.
    dir.Write("dump/test/a.bson", data.substr(0, data.size() - 4));
    TestRun run({"--dir=" + dir.Path("dump")});
    base::Error err = run.restore.Restore();
    EXPECT_NE(err.Text().find(": reading bson input: unexpected EOF"), std::string::npos) << err.Text();
    EXPECT_EQ(run.server->Docs("test.a").size(), 2u);
  }
}

// With one collection there is nothing to restore side by side, so the parallel count of 4 becomes
// the number of insertion workers. --maintainInsertionOrder brings that back to 1, since several
// workers could overtake each other.
TEST(Restore, SingleFileTargetUsesTheParallelCountAsWorkers) {
  TempDir dir;
  dir.Write("dump/test/foo.bson", BSONBytes(Docs(50)));
  LogCapture log;
  TestRun run({"--dir=" + dir.Path("dump/test/foo.bson")});
  ASSERT_FALSE(run.restore.Restore());
  EXPECT_EQ(run.server->Docs("test.foo").size(), 50u);
  EXPECT_TRUE(log.Has("using 4 insertion workers"));
  TestRun ordered({"--maintainInsertionOrder", "--dir=" + dir.Path("dump/test/foo.bson")});
  LogCapture log2;
  ASSERT_FALSE(ordered.restore.Restore());
  EXPECT_TRUE(log2.Has("using 1 insertion workers"));
  std::vector<bson::D> docs = ordered.server->Docs("test.foo");
  ASSERT_EQ(docs.size(), 50u);
  // Docs numbers from 0, so the document at position i must have _id i if the file's order
  // survived.
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(*bson::Lookup(docs[i], "_id"), bson::Value(static_cast<int>(i)));
}

TEST(Restore, DbTargetAndDbCollectionTarget) {
  TempDir dir;
  dir.Write("dump/test/a.bson", BSONBytes(Docs(2)));
  dir.Write("dump/test/b.bson", BSONBytes(Docs(3)));
  // The database name comes from -d, not from the directory, so the files of dump/test land in
  // renamed.
  TestRun db({"-d", "renamed", "--dir=" + dir.Path("dump/test")});
  ASSERT_FALSE(db.restore.Restore());
  EXPECT_EQ(db.server->Docs("renamed.a").size(), 2u);
  EXPECT_EQ(db.server->Docs("renamed.b").size(), 3u);

  TestRun coll({"-d", "x", "-c", "y", "--dir=" + dir.Path("dump/test/b.bson")});
  ASSERT_FALSE(coll.restore.Restore());
  EXPECT_EQ(coll.server->Docs("x.y").size(), 3u);

  // Naming a collection makes the target a single data file, so a directory is refused during the
  // scan.
  TestRun wrong({"-d", "x", "-c", "y", "--dir=" + dir.Path("dump/test")});
  EXPECT_EQ(wrong.restore.Restore().Text(),
            "error scanning filesystem: file " + dir.Path("dump/test") + " is a directory, not a bson file");
}

// The lone "-" selects standard input, and -d and -c supply the names that a file path would
// otherwise give.
TEST(Restore, StandardInput) {
  base::StringReader in(BSONBytes(Docs(7)));
  TestRun run({"-d", "d", "-c", "c", "-"}, nullptr, {.stdinReader = &in});
  ASSERT_FALSE(run.restore.Restore());
  EXPECT_EQ(run.server->Docs("d.c").size(), 7u);
}

TEST(Restore, TargetAndRouterChecks) {
  TempDir dir;
  // An empty file is enough here: the check looks for a config intent, not for documents.
  dir.Write("dump/config/x.bson", "");
  dir.Write("dump/test/a.bson", BSONBytes(Docs(1)));
  TestRun full({"--dir=" + dir.Path("dump")});
  full.server->zarvos = true;
  EXPECT_EQ(full.restore.Restore().Text(),
            "cannot do a full restore on a sharded system - remove the 'config' directory from the dump "
            "directory first");
  // The refusal comes after the scan but before any collection is restored, so the harmless test.a
  // must be missing too.
  EXPECT_FALSE(full.server->Has("test.a"));

  // The default target is relative to the working directory, so the test moves to an empty one
  // where no dump exists. That directory belongs to the whole process and is put back before the
  // checks, so that later tests are not affected.
  auto cwd = std::filesystem::current_path();
  dir.Mkdir("elsewhere");
  std::filesystem::current_path(dir.Path("elsewhere"));
  LogCapture log;
  TestRun none({});
  base::Error err = none.restore.Restore();
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(err.Text().starts_with("zarvorestore target 'dump' invalid: stat dump: ")) << err.Text();
  EXPECT_TRUE(log.Has("using default 'dump' directory"));
  EXPECT_TRUE(log.Has("see zarvorestore --help for usage information"));
}

// A reader that hands out one document per read and interrupts the run when
// asked for the second one.
struct interruptingReader : base::Reader {
  std::vector<std::string> docs;
  size_t next = 0;
  // Set after construction, because the run needs the reader before the run itself exists.
  ZarvoRestore* run = nullptr;
  base::IoResult Read(std::span<char> buf) override {
    // The second document is still returned after the interrupt, which lets the test show that a
    // document read too late is not inserted.
    if (next == 1) run->Terminate();
    if (next >= docs.size()) return {0, base::ErrEOF()};
    const std::string& d = docs[next++];
    std::copy(d.begin(), d.end(), buf.begin());
    return {d.size(), {}};
  }
};

TEST(Restore, InterruptStopsTheReaderAndFailsWithTheTerminationError) {
  interruptingReader in;
  for (const auto& d : Docs(5)) in.docs.push_back(*bson::Marshal(d));
  TestRun run({"-d", "d", "-c", "c", "-"}, nullptr, {.stdinReader = &in});
  in.run = &run.restore;
  LogCapture log(0);
  base::Error err = run.restore.Restore();
  // Is finds the termination error beneath the collection and file prefixes added on the way up,
  // so callers can recognise an interrupt without comparing text.
  EXPECT_TRUE(base::Is(err, common::util::ErrTerminated())) << err.Text();
  EXPECT_EQ(err.Text(), "d.c: error restoring from -: received termination signal");
  EXPECT_TRUE(log.Has("terminating read on d.c"));
  EXPECT_EQ(run.server->Docs("d.c").size(), 1u);
}

// The hook interrupts after the scan and before the first collection, with both a serial and a
// parallel restore. The three old documents must survive despite --drop, and the empty collection
// must not be created.
TEST(Restore, NothingIsDroppedOrStartedAfterTheInterrupt) {
  for (std::string j : {"0", "4"}) {
    TempDir dir;
    dir.Write("dump/test/a.bson", BSONBytes(Docs(2)));
    dir.Write("dump/test/empty.bson", "");
    TestRun run({"--drop", "-j", j, "--dir=" + dir.Path("dump")}, nullptr,
                {.startSignalHandler = [](ZarvoRestore& r) { r.Terminate(); }});
    run.server->Create("test.a", Docs(3, 10));
    LogCapture log(0);
    base::Error err = run.restore.Restore();
    EXPECT_TRUE(base::Is(err, common::util::ErrTerminated())) << err.Text();
    EXPECT_EQ(run.server->Docs("test.a").size(), 3u) << "-j " << j;
    EXPECT_TRUE(run.server->drops.empty());
    EXPECT_FALSE(run.server->Has("test.empty"));
  }
}

TEST(Restore, InsertionWorkersStartStaggeredWithinAQuarterSecond) {
  // The first workers keep their i × 10 ms; however many there are, all
  // the pauses together stay within the budget.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(insertionWorkerPause(i), std::chrono::milliseconds(10 * i)) << i;
  // Four workers pause 0 + 10 + 20 + 30 = 60 ms in total. For larger counts both bounds are 250,
  // so the sum must be exactly that; an uncapped 10 ms step would give 40 workers 7800 ms.
  for (int workers : {4, 40, kMaxInsertionWorkers}) {
    std::chrono::milliseconds total{0};
    for (int i = 0; i < workers; ++i) {
      EXPECT_GE(insertionWorkerPause(i).count(), 0) << i;
      total += insertionWorkerPause(i);
    }
    EXPECT_LE(total, std::chrono::milliseconds(250)) << workers;
    EXPECT_GE(total, std::chrono::milliseconds(workers == 4 ? 60 : 250)) << workers;
  }
}

TEST(Restore, ExistingCollectionWithUnacknowledgedWritesIsWarnedAbout) {
  TempDir dir;
  dir.Write("dump/test/a.bson", BSONBytes(Docs(2)));
  TestRun run({"--writeConcern", "0", "--dir=" + dir.Path("dump")});
  // Created without documents, so the warning depends on the collection existing and not on its
  // contents.
  run.server->Create("test.a");
  LogCapture log;
  ASSERT_FALSE(run.restore.Restore());
  EXPECT_TRUE(log.Has("restoring to existing collection test.a without dropping"));
  EXPECT_TRUE(log.Has("Important: restored data will be inserted without raising errors; check your server log"));
  EXPECT_TRUE(log.Has("collection test.a already exists - skipping collection create"));
  EXPECT_EQ(run.server->Docs("test.a").size(), 2u);
  // An empty safety stands for unacknowledged writes.
  for (const auto& s : run.server->insertSafeties) EXPECT_FALSE(s);
}

}  // namespace
}  // namespace zarvorestore
