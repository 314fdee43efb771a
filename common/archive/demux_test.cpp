/*
 * Builds archives in memory with ArchiveWriter, runs them through the demux inside a Harness, and
 * compares the documents and errors that come out. Entries are written first and closed by
 * WritePrelude, then data and end blocks follow in the order under test. Consumers, where a test
 * needs them, are registered before the stream runs. Regular namespaces are drained by Workers or
 * by the test's own thread while the stream is read; after h.Start(), h.result is read only once
 * h.Join() has returned. Error texts are compared whole or by prefix, so rewording a message in
 * the demux breaks these tests. The last test checks ApplyHeaderConcurrency as a plain function.
 */
#include "common/archive/demux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/out_of_memory.h"
#include "common/archive/test_archive_writer.h"
#include "common/archive/test_demux.h"
#include "common/archive/test_readers.h"

namespace common::archive {
namespace {

using testing::ArchiveWriter;
using testing::Doc;
using testing::Docs;
using testing::DocsRead;
using testing::Harness;
using testing::ReadDocs;
using testing::Workers;

// Serves the first `at` bytes of data; the read after them runs out of memory.
class outOfMemoryReader : public base::Reader {
 public:
  // The value of `at` must not exceed the data's size: Read limits its copy by at_ alone, never by
  // data_.size().
  outOfMemoryReader(std::string data, size_t at) : data_(std::move(data)), at_(at) {}
  base::IoResult Read(std::span<char> buf) override {
    if (pos_ >= at_) throw std::bad_alloc();
    size_t n = std::min(buf.size(), at_ - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t at_;
  size_t pos_ = 0;
};

// Memory that runs out while the stream is read fails the stream as any other
// error does: Run returns it, and the reader waiting for the namespace gets it.
TEST(DemuxTest, RunningOutOfMemoryFailsTheStreamAndReleasesItsReaders) {
  ArchiveWriter w;
  w.Entry("d", "a").WritePrelude();
  w.Data("d", "a", Docs(0, 100)).End("d", "a");
  // Serving half of the bytes makes the failure strike before d.a's end block, while its reader
  // still expects more documents.
  Harness h(std::make_shared<outOfMemoryReader>(w.out, w.out.size() / 2));
  auto intent = h.Regular("d", "a");
  // The test opens and reads the intent itself because no worker takes it from the manager here.
  ASSERT_TRUE(intent->BSONFile->Open().ok());
  // Run needs a thread of its own, since this one is busy as the reader that the failure has to
  // release.
  std::thread run([&] { h.result = h.demux->Run(); });
  DocsRead read = ReadDocs(*intent->BSONFile, 0);
  // The join must come before h.result is looked at, as the other thread writes it.
  run.join();
  EXPECT_TRUE(h.result.SameAs(base::ErrOutOfMemory())) << h.result.Text();
  EXPECT_TRUE(read.err.SameAs(h.result)) << read.err.Text();
  EXPECT_TRUE(h.demux->Wait().SameAs(h.result));
}

TEST(DemuxTest, InterleavedNamespacesReachTheirReadersWholeAndInOrder) {
  // One-byte reads split headers, documents and terminators at every possible place, so the parser
  // has to put them together across calls.
  for (bool one_byte_reads : {false, true}) {
    SCOPED_TRACE(one_byte_reads ? "one byte per read" : "whole reads");
    ArchiveWriter w;
    w.Entry("admin", "system.users").Entry("skip", "m").Entry("d", "a").Entry("d", "b").Entry("d", "empty");
    w.WritePrelude();
    // The special collection ends before the first regular namespace begins; a regular namespace
    // announced while it is open would fail the stream.
    w.Data("admin", "system.users", Docs(100, 102)).End("admin", "system.users");
    w.Data("skip", "m", Docs(200, 203));
    // Document 2 is built with the extra argument 5000, so the expected list below has to rebuild
    // it with Doc(2, 5000) instead of Docs.
    w.Data("d", "a", Docs(0, 2)).Data("d", "b", Docs(10, 11)).Data("d", "a", Docs(2, 3, 5000));
    // An empty data block still opens d.empty, so a worker must receive it and see a clean end
    // with no documents.
    w.Data("d", "empty", {}).Data("d", "b", Docs(11, 13)).End("d", "empty");
    w.Data("skip", "m", Docs(203, 204)).Data("d", "a", Docs(3, 5)).End("d", "a").End("d", "b").End("skip", "m");

    Harness h(w, one_byte_reads);
    auto users = h.Special("admin", "system.users");
    h.Mute("skip.m");
    h.Regular("d", "a");
    h.Regular("d", "b");
    h.Regular("d", "empty");
    h.Start();
    // Three namespaces are open at once, so three workers.
    std::map<std::string, DocsRead> read = Workers(h.mgr, 3).Join();
    h.Join();

    ASSERT_TRUE(h.result.ok()) << h.result.Text();
    EXPECT_TRUE(h.demux->Wait().ok());
    std::vector<std::string> a = Docs(0, 2);
    a.push_back(Doc(2, 5000));
    for (const auto& d : Docs(3, 5)) a.push_back(d);
    // Neither skip.m nor admin.system.users belongs here: the first is muted and the second is
    // cached, so no worker is handed either of them.
    const std::map<std::string, std::vector<std::string>> expected{{"d.a", a}, {"d.b", Docs(10, 13)}, {"d.empty", {}}};
    ASSERT_EQ(read.size(), expected.size());
    for (const auto& [ns, docs] : expected) {
      SCOPED_TRACE(ns);
      EXPECT_TRUE(read[ns].err.ok()) << read[ns].err.Text();
      EXPECT_EQ(read[ns].docs, docs);
    }

    EXPECT_TRUE(users->Ended());
    // The cache holds the raw documents back to back, which makes its size the sum of their
    // lengths.
    std::string cached = Docs(100, 102)[0] + Docs(100, 102)[1];
    EXPECT_EQ(h.mgr.Users()->Size, static_cast<int64_t>(cached.size()));
    ASSERT_TRUE(users->Open().ok());
    EXPECT_EQ(base::ReadAll(*users).value(), cached);
    EXPECT_EQ(users->Pos(), static_cast<int64_t>(cached.size()));
    // With the stream over and all three regular intents taken, the manager answers null instead
    // of waiting.
    EXPECT_EQ(h.mgr.Pop(), nullptr);
  }
}

// Streams whose blocks break a rule, read with every namespace muted so that
// no announcement is needed: the exact texts Run fails with.
TEST(DemuxTest, BlockRuleViolations) {
  struct Case {
    std::string name;
    std::function<void(ArchiveWriter&)> blocks;
    // Takes the writer because one expected text contains the checksum of the documents written,
    // which is known only after `blocks` has run.
    std::function<std::string(ArchiveWriter&)> error;  // empty text: success
  };
  const Case cases[] = {
      {"muted and empty namespaces end cleanly",
       [](ArchiveWriter& w) { w.Data("d", "m", Docs(0, 3)).Data("d", "n", {}).End("d", "n").End("d", "m"); },
       [](ArchiveWriter&) { return std::string(); }},
      {"checksum mismatch on a muted namespace",
       [](ArchiveWriter& w) { w.Data("d", "m", Docs(0, 3)).Data("d", "n", {}).End("d", "n").End("d", "m", 42); },
       [](ArchiveWriter& w) {
         // The first number is the checksum computed over the three documents, the second the 42
         // that the end block claims.
         return base::Sprintf(
             "corruption found in archive; ParserConsumer.HeaderBSON() ( CRC mismatch for namespace d.m, %v!=42 )",
             w.Checksum("d", "m"));
       }},
      {"empty namespace with a checksum",
       [](ArchiveWriter& w) { w.Data("d", "n", {}).End("d", "n", 7).Data("d", "m", {}).End("d", "m"); },
       [](ArchiveWriter&) {
         // No document was added to the sum, so an empty namespace has checksum 0 and an end block
         // must carry 0 to match.
         return std::string(
             "corruption found in archive; ParserConsumer.HeaderBSON() ( CRC mismatch for namespace d.n, 0!=7 )");
       }},
      {"document after an end header",
       [](ArchiveWriter& w) {
         // The end header is written raw so that a document can follow it within the same block.
         // The header closes d.m, which leaves the document without a current namespace.
         w.Data("d", "m", {}).Raw(*Encode(NamespaceHeader{"d", "m", true, 0})).Raw(Doc(1)).Raw(terminatorBytes);
       },
       [](ArchiveWriter&) {
         return std::string(
             "corruption found in archive; ParserConsumer.BodyBSON() ( error demultiplexing archive; collection "
             "data without a collection header )");
       }},
      {"header without a collection", [](ArchiveWriter& w) { w.Data("d", "", {}); },
       [](ArchiveWriter&) {
         return std::string(
             "corruption found in archive; ParserConsumer.HeaderBSON() ( error demultiplexing archive; collection "
             "header is missing a Collection )");
       }},
      {"namespace without an end block",
       [](ArchiveWriter& w) { w.Data("d", "n", {}).End("d", "n").Data("d", "m", Docs(0, 2)); },
       [](ArchiveWriter&) {
         // Only d.m is listed, because d.n had its end block.
         return std::string(
             "corruption found in archive; ParserConsumer.End ( error demultiplexing archive; archive finished but "
             "contained files were unfinished ([d.m]) )");
       }},
      {"stream cut right after the prelude", [](ArchiveWriter&) {},
       [](ArchiveWriter&) {
         // Both namespaces count as unfinished though neither had a block: muting alone makes the
         // demux expect an end.
         return std::string(
             "corruption found in archive; ParserConsumer.End ( error demultiplexing archive; archive finished but "
             "contained files were unfinished ([d.m d.n]) )");
       }},
      {"stream cut inside a block",
       [](ArchiveWriter& w) {
         w.Data("d", "m", Docs(0, 2)).End("d", "m");
         // Cutting the tail of d.m's end block leaves the stream inside a block, so the error
         // comes from BodyBSON and not from End, which reports streams that stop between blocks.
         w.out.resize(w.out.size() - 4);
       },
       [](ArchiveWriter&) { return std::string("corruption found in archive; ParserConsumer.BodyBSON() ( EOF )"); }},
      {"documents of a namespace nobody consumes", [](ArchiveWriter& w) { w.Data("d", "q", Docs(0, 1)); },
       [](ArchiveWriter&) {
         // The header of d.q passes, since nothing is announced in this setup; its first document
         // is what fails. UnknownNamespaceFailsTheStreamAndEndsTheHandOut covers the same mistake
         // with announcements on, where the header already fails.
         return std::string(
             "corruption found in archive; ParserConsumer.BodyBSON() ( error demultiplexing archive; no checksum for "
             "current namespace d.q )");
       }},
      {"namespace after its end block",
       [](ArchiveWriter& w) { w.Data("d", "n", Docs(0, 1)).End("d", "n").Data("d", "n", Docs(1, 2)); },
       [](ArchiveWriter&) {
         // The second header is refused, so document 1 is never reached.
         return std::string(
             "corruption found in archive; ParserConsumer.HeaderBSON() ( error demultiplexing archive; namespace d.n "
             "continues after its end block )");
       }},
      {"end block twice", [](ArchiveWriter& w) { w.Data("d", "n", {}).End("d", "n").End("d", "n"); },
       [](ArchiveWriter&) {
         return std::string(
             "corruption found in archive; ParserConsumer.HeaderBSON() ( error demultiplexing archive; namespace d.n "
             "continues after its end block )");
       }},
      {"end block of a namespace nobody consumes", [](ArchiveWriter& w) { w.Data("d", "q", {}).End("d", "q"); },
       [](ArchiveWriter&) {
         // Without documents to trip over, d.q gets as far as its end header before the lack of a
         // consumer shows.
         return std::string(
             "corruption found in archive; ParserConsumer.HeaderBSON() ( error demultiplexing archive; end of "
             "namespace d.q, which has no consumer )");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveWriter w;
    w.Entry("d", "m").Entry("d", "n").WritePrelude();
    c.blocks(w);
    Harness h(w);
    h.Mute("d.m");
    h.Mute("d.n");
    // Run can be called on this thread because muted namespaces need no reader to make progress.
    base::Error err = h.demux->Run();
    EXPECT_EQ(err.Text(), c.error(w));
    // Finished holds after success and failure alike; Failure tells them apart, with an empty text
    // for success.
    EXPECT_TRUE(h.demux->Finished());
    EXPECT_EQ(h.demux->Failure().Text(), err.Text());
  }
}

TEST(DemuxTest, ARegularNamespaceAfterItsEndBlockIsNotHandedOutAgain) {
  // Without the check its intent would go to a second worker, which would
  // read through the same receiver as the first.
  ArchiveWriter w;
  w.Entry("d", "a").Entry("d", "b").WritePrelude();
  // Namespace b is opened between a's end and a's return, so one reader is still active when the
  // stream fails.
  w.Data("d", "a", Docs(0, 2)).End("d", "a").Data("d", "b", Docs(5, 6)).Data("d", "a", Docs(2, 4)).End("d", "a");
  w.End("d", "b");
  Harness h(w);
  h.Regular("d", "a");
  h.Regular("d", "b");
  h.Start();
  // Three workers for two namespaces leave one free to pick up a second hand-out of d.a, should
  // there be one.
  std::map<std::string, DocsRead> read = Workers(h.mgr, 3).Join();
  h.Join();
  EXPECT_EQ(h.result.Text(),
            "corruption found in archive; ParserConsumer.HeaderBSON() ( error demultiplexing archive; namespace d.a "
            "continues after its end block )");
  // The reader of d.a saw its end block before the failure and keeps a clean result, while d.b was
  // still open and gets the stream's error.
  EXPECT_EQ(read["d.a"].docs, Docs(0, 2));
  EXPECT_TRUE(read["d.a"].err.ok());
  EXPECT_EQ(read["d.b"].err.Text(), h.result.Text());
}

TEST(DemuxTest, BeforeAnnounceLearnsHowManyNamespacesReadersHoldOpen) {
  // a and b stay open while c begins; a ends before d begins. Each
  // announcement starts a worker of its own, so nothing waits on a reader.
  ArchiveWriter w;
  w.Entry("d", "a").Entry("d", "b").Entry("d", "c").Entry("d", "d").Entry("s", "m").WritePrelude();
  w.Data("d", "a", Docs(0, 1)).Data("s", "m", Docs(9, 10)).Data("d", "b", Docs(1, 2)).Data("d", "c", Docs(2, 3));
  w.End("d", "a").Data("d", "d", Docs(3, 4)).End("d", "b").End("d", "c").End("d", "d").End("s", "m");
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "refused" : "granted");
    Harness h(w);
    for (std::string c : {"a", "b", "c", "d"}) h.Regular("d", c);
    h.Mute("s.m");
    std::vector<size_t> open;
    std::vector<std::unique_ptr<Workers>> workers;
    // Runs before each announcement with the number of regular namespaces still open. The worker
    // it starts is the one that will take the namespace about to be announced.
    h.demux->BeforeAnnounce = [&](size_t n) -> base::Error {
      open.push_back(n);
      // Refusing before a worker is created leaves just the two workers for a and b, and both have
      // a namespace to read.
      if (fail && n == 2) return base::NewError("no room");
      workers.push_back(std::make_unique<Workers>(h.mgr, 1));
      return {};
    };
    h.Start();
    h.Join();
    std::map<std::string, DocsRead> read;
    // Each worker read different namespaces, so merging their maps loses nothing.
    for (auto& wk : workers) read.merge(wk->Join());
    if (!fail) {
      EXPECT_TRUE(h.result.ok()) << h.result.Text();
      // Traced: a begins with 0 open, b with 1 (a), c with 2 (a and b); a then ends, so d begins
      // with 2 (b and c). The muted s.m is open throughout but is neither announced nor counted.
      EXPECT_EQ(open, (std::vector<size_t>{0, 1, 2, 2}));
      for (int i = 0; i < 4; ++i) EXPECT_EQ(read[std::string("d.") + "abcd"[i]].docs, Docs(i, i + 1));
    } else {
      EXPECT_EQ(h.result.Text(),
                "corruption found in archive; ParserConsumer.HeaderBSON() ( error demultiplexing archive; failed "
                "arranging a consumer for new namespace ( no room ) )");
      // The refusal at c ends the stream, so d never gets its call.
      EXPECT_EQ(open, (std::vector<size_t>{0, 1, 2}));
    }
  }
}

TEST(DemuxTest, UndecodableHeaderIsReported) {
  ArchiveWriter w;
  // The collection is a number where the header needs a string, so the document is valid BSON but
  // no valid header.
  w.WritePrelude().Raw(*bson::Marshal(bson::D{{"collection", 3}})).Raw(terminatorBytes);
  Harness h(w);
  base::Error err = h.demux->Run();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the decoder's own wording after it is left open.
  EXPECT_EQ(err.Text().rfind(
                "corruption found in archive; ParserConsumer.HeaderBSON() ( error demultiplexing archive; header bson "
                "doesn't unmarshal as a collection header ( ",
                0),
            0u)
      << err.Text();
}

TEST(DemuxTest, ChecksumMismatchReachesTheBlockedReader) {
  ArchiveWriter w;
  w.Entry("d", "a").WritePrelude();
  // The false checksum sits in the end block, so the mismatch is found only after both documents
  // have been passed on.
  w.Data("d", "a", Docs(0, 2)).End("d", "a", 1234);
  Harness h(w);
  h.Regular("d", "a");
  h.Start();
  std::map<std::string, DocsRead> read = Workers(h.mgr, 1).Join();
  h.Join();
  EXPECT_EQ(h.result.Text().rfind("corruption found in archive; ParserConsumer.HeaderBSON() ( CRC mismatch", 0), 0u);
  // Both documents arrived; the read that waited for more got the stream's error.
  EXPECT_EQ(read["d.a"].docs, Docs(0, 2));
  EXPECT_TRUE(read["d.a"].err.SameAs(h.result));
  EXPECT_TRUE(h.demux->Wait().SameAs(h.result));
}

TEST(DemuxTest, UnknownNamespaceFailsTheStreamAndEndsTheHandOut) {
  ArchiveWriter w;
  w.Entry("d", "a").WritePrelude();
  w.Data("d", "q", Docs(0, 1)).End("d", "q");
  Harness h(w);
  h.Regular("d", "a");
  h.Start();
  // Both workers are waiting for a namespace that never comes; Join returns only if the failure
  // releases them.
  std::map<std::string, DocsRead> read = Workers(h.mgr, 2).Join();
  h.Join();
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(h.result.Text(),
            "corruption found in archive; ParserConsumer.HeaderBSON() ( error demultiplexing archive; failed "
            "arranging a consumer for new namespace ( no intent for namespace d.q ) )");
  // The stream's error wraps a DemuxError, whose Err still holds the original cause without the
  // added context.
  ASSERT_NE(h.result.As<DemuxError>(), nullptr);
  EXPECT_EQ(h.result.As<DemuxError>()->Err.Text(), "no intent for namespace d.q");
  EXPECT_TRUE(h.ns_chan->Reason().SameAs(h.result));
}

TEST(DemuxTest, OplogAnnouncementEndsTheHandOut) {
  ArchiveWriter w;
  w.Entry("d", "a").Entry("", "oplog").WritePrelude();
  w.Data("d", "a", Docs(0, 2)).End("d", "a");
  w.Data("", "oplog", Docs(50, 53)).End("", "oplog");
  Harness h(w);
  h.Regular("d", "a");
  auto oplog = h.Regular("", "oplog");
  h.Start();
  std::map<std::string, DocsRead> read = Workers(h.mgr, 2).Join();
  // The oplog was never handed to a worker; its documents wait for the replay.
  EXPECT_FALSE(read.contains(".oplog"));
  EXPECT_EQ(read["d.a"].docs, Docs(0, 2));
  // The oplog is read before h.Join(), because the stream may be waiting for this reader and
  // joining first could then block for good.
  DocsRead replay = ReadDocs(*oplog->BSONFile);
  h.Join();
  EXPECT_TRUE(h.result.ok()) << h.result.Text();
  EXPECT_TRUE(replay.err.ok());
  EXPECT_EQ(replay.docs, Docs(50, 53));
  EXPECT_EQ(h.mgr.Pop(), nullptr);
}

TEST(DemuxTest, NoAnnouncementsAfterTheOplog) {
  ArchiveWriter w;
  w.Entry("", "oplog").Entry("d", "late").WritePrelude();
  // The header of d.late passes without an announcement, so no consumer is set up and its first
  // document fails the stream.
  w.Data("", "oplog", Docs(50, 51)).End("", "oplog").Data("d", "late", Docs(0, 1));
  Harness h(w);
  auto oplog = h.Regular("", "oplog");
  h.Regular("d", "late");
  h.Start();
  EXPECT_EQ(h.mgr.Pop(), nullptr);  // the oplog's announcement
  DocsRead replay = ReadDocs(*oplog->BSONFile);
  h.Join();
  EXPECT_EQ(replay.docs, Docs(50, 51));
  EXPECT_EQ(h.result.Text(),
            "corruption found in archive; ParserConsumer.BodyBSON() ( error demultiplexing archive; no checksum for "
            "current namespace d.late )");
  EXPECT_EQ(h.mgr.Pop(), nullptr);
}

TEST(DemuxTest, SpecialCollectionsAreReadOnlyOnceEnded) {
  ArchiveWriter w;
  w.Entry("admin", "system.roles").Entry("d", "a").WritePrelude();
  // The roles end only after d.a has begun, which is the order the demux must refuse.
  w.Data("admin", "system.roles", Docs(0, 1)).Data("d", "a", Docs(1, 2)).End("admin", "system.roles").End("d", "a");
  Harness h(w);
  auto roles = h.Special("admin", "system.roles");
  h.Regular("d", "a");
  char byte;
  EXPECT_EQ(roles->Read(std::span<char>(&byte, 1)).err.Text(),
            "special collection admin.system.roles read before its end in the archive");
  EXPECT_EQ(roles->Open().Text(), "special collection admin.system.roles read before its end in the archive");

  // A regular namespace announced while the roles are still open fails the
  // stream instead of letting the restore read half a collection.
  h.Start();
  std::map<std::string, DocsRead> read = Workers(h.mgr, 1).Join();
  h.Join();
  EXPECT_EQ(h.result.Text(),
            "corruption found in archive; ParserConsumer.HeaderBSON() ( error demultiplexing archive; special "
            "collection admin.system.roles has not ended before namespace d.a begins )");
  EXPECT_TRUE(read.empty());
  // Once the stream has failed, its error replaces the "read before its end" text seen above.
  EXPECT_TRUE(roles->Read(std::span<char>(&byte, 1)).err.SameAs(h.result));
}

TEST(ApplyHeaderConcurrencyTest, RaisesWithinTheCapAndNeverLowers) {
  struct Case {
    int32_t header;
    int parallel, workers;
    // Header 8 with 4 collections and 1 worker gives 8 and 8, but with 16 collections the worker
    // count stays 1 too: workers rise only along with the collections. HeaderValue comes back
    // capped when too large, yet a negative one is reported as it was.
    ArchiveParallelism want;
  };
  const Case cases[] = {
      {8, 4, 1, {8, 8, true, 8}},     // raised
      {8, 16, 1, {16, 1, false, 8}},  // already more parallel collections
      {8, 4, 20, {8, 20, true, 8}},   // explicit insertion workers stay
      {0, 4, 2, {4, 2, false, 0}},    // no number in the header
      {1000000, 4, 1, {kMaxConcurrentCollections, kMaxConcurrentCollections, true, kMaxConcurrentCollections}},
      {-5, 1, 1, {1, 1, false, -5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    ArchiveParallelism got = ApplyHeaderConcurrency(c.header, c.parallel, c.workers);
    EXPECT_EQ(got.NumParallelCollections, c.want.NumParallelCollections);
    EXPECT_EQ(got.NumInsertionWorkers, c.want.NumInsertionWorkers);
    EXPECT_EQ(got.Raised, c.want.Raised);
    EXPECT_EQ(got.HeaderValue, c.want.HeaderValue);
  }
}

}  // namespace
}  // namespace common::archive
