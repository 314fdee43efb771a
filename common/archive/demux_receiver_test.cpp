// A regular collection's receiver as its reader sees it: pieces of any
// size, no lent buffer needed, reads before Open or after the stream, and a
// reader that stops early.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/archive/demux.h"
#include "common/archive/test_archive_writer.h"
#include "common/archive/test_demux.h"

namespace common::archive {
namespace {

using testing::ArchiveWriter;
using testing::Doc;
using testing::Docs;
using testing::DocsRead;
using testing::Harness;
using testing::ReadDocs;

TEST(DemuxTest, ReceiverServesDocumentsInPiecesFromTheLentBuffer) {
  const std::string doc = Doc(1, 100 - Doc(1, 0).size());
  ASSERT_EQ(doc.size(), 100u);
  ArchiveWriter w;
  w.Entry("d", "a").WritePrelude();
  w.Data("d", "a", {doc, Doc(2)}).End("d", "a");
  Harness h(w);
  auto intent = h.Regular("d", "a");
  auto* receiver = dynamic_cast<RegularCollectionReceiver*>(intent->BSONFile.get());
  ASSERT_TRUE(receiver->Open().ok());
  ASSERT_TRUE(receiver->Open().ok());  // a second Open changes nothing
  std::thread run([&] { h.result = h.demux->Run(); });

  std::vector<char> lent(1 << 10);
  receiver->TakeIOBuffer(lent);
  char small[4];
  std::string got;
  base::IoResult r = receiver->Read(small);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.n, 4u);
  got.append(small, r.n);
  while (got.size() < doc.size()) {
    r = receiver->Read(small);
    ASSERT_TRUE(r.err.ok());
    got.append(small, r.n);
  }
  EXPECT_EQ(got, doc);
  EXPECT_EQ(receiver->Pos(), 100);

  // A buffer larger than the document takes it whole in one read.
  std::vector<char> big(1000);
  r = receiver->Read(big);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(std::string(big.data(), r.n), Doc(2));

  r = receiver->Read(big);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.SameAs(base::ErrEOF()));
  run.join();
  EXPECT_TRUE(h.result.ok()) << h.result.Text();
}

TEST(DemuxTest, ReceiverNeedsNoLentBuffer) {
  // The documents arrive in the receiver's own batches: a reader that lends
  // nothing still gets them in pieces of its buffer's size.
  ArchiveWriter w;
  w.Entry("d", "a").WritePrelude();
  w.Data("d", "a", Docs(0, 3, 100)).End("d", "a");
  Harness h(w);
  auto intent = h.Regular("d", "a");
  ASSERT_TRUE(intent->BSONFile->Open().ok());
  std::thread run([&] { h.result = h.demux->Run(); });
  DocsRead read = ReadDocs(*intent->BSONFile, 0);
  run.join();
  EXPECT_TRUE(h.result.ok()) << h.result.Text();
  EXPECT_TRUE(read.err.ok()) << read.err.Text();
  EXPECT_EQ(read.docs, Docs(0, 3, 100));
}

TEST(DemuxTest, ReceiverOpenedAfterTheStreamEndedDoesNotWait) {
  ArchiveWriter w;
  w.Entry("d", "m").WritePrelude();
  w.Data("d", "m", {}).End("d", "m");
  Harness h(w);
  h.Mute("d.m");
  ASSERT_TRUE(h.demux->Run().ok());
  auto intent = h.Regular("d", "x");
  ASSERT_TRUE(intent->BSONFile->Open().ok());
  std::vector<char> buf(100);
  base::IoResult r = intent->BSONFile->Read(buf);
  EXPECT_EQ(r.err.Text(), "the archive has ended without data for namespace d.x");
}

TEST(DemuxTest, ReceiverReadBeforeOpenFails) {
  ArchiveWriter w;
  w.WritePrelude();
  Harness h(w);
  auto intent = h.Regular("d", "x");
  std::vector<char> buf(100);
  EXPECT_EQ(intent->BSONFile->Read(buf).err.Text(), "archive data of d.x read before it was opened");
}

TEST(DemuxTest, ReaderThatStopsEarlyReleasesTheDemultiplexer) {
  // Two namespaces in flight; the reader of one stops after its first
  // document (its collection failed) and closes its data. The other reader
  // must not wait for ever behind the demultiplexer.
  ArchiveWriter w;
  w.Entry("d", "a").Entry("d", "b").WritePrelude();
  // The first block of a holds the one document its reader takes, so b is
  // announced and read before the demultiplexer meets the closed reader.
  w.Data("d", "a", Docs(0, 1));
  for (int i = 0; i < 5; ++i) w.Data("d", "b", Docs(2 * i, 2 * i + 2)).Data("d", "a", Docs(2 * i + 1, 2 * i + 3));
  w.End("d", "a").End("d", "b");
  Harness h(w);
  auto a = h.Regular("d", "a");
  auto b = h.Regular("d", "b");
  h.Start();
  intents::IntentPtr first = h.mgr.Pop();
  ASSERT_EQ(first, a);
  DocsRead readB;
  std::thread other([&] {
    intents::IntentPtr second = h.mgr.Pop();
    if (second) readB = ReadDocs(*second->BSONFile);
  });
  std::vector<char> buf(1 << 16);
  auto* needs = dynamic_cast<intents::FileNeedsIOBuffer*>(first->BSONFile.get());
  needs->TakeIOBuffer(buf);
  char len[4];
  ASSERT_TRUE(base::ReadFull(*first->BSONFile, std::span<char>(len, 4)).err.ok());
  ASSERT_TRUE(first->BSONFile->Close().ok());
  needs->ReleaseIOBuffer();
  other.join();
  h.Join();
  EXPECT_TRUE(base::Is(h.result, ErrReaderStopped())) << h.result.Text();
  EXPECT_TRUE(base::Is(readB.err, ErrReaderStopped())) << readB.err.Text();
  EXPECT_LT(readB.docs.size(), 10u);
  EXPECT_GE(readB.docs.size(), 2u);
}

}  // namespace
}  // namespace common::archive
