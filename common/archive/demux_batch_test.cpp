// The demultiplexer's hand-over of regular collections in batches: what a
// reader gets across batch boundaries, how much input is held for a reader,
// and how failures on either side reach the other while batches are in
// flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/format.h"
#include "common/archive/demux.h"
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

// A document of exactly `size` bytes.
std::string DocOfSize(int id, size_t size) { return Doc(id, size - Doc(id, 0).size()); }

std::string Concat(const std::vector<std::string>& docs) {
  std::string out;
  for (const auto& d : docs) out += d;
  return out;
}

// Everything a receiver delivers, read in pieces of `chunk` bytes.
base::IoResult ReadAllInChunks(intents::file& f, size_t chunk, std::string* out) {
  std::vector<char> buf(chunk);
  for (;;) {
    base::IoResult r = f.Read(buf);
    out->append(buf.data(), r.n);
    if (r.err) return r;
  }
}

TEST(DemuxBatchTest, DocumentsCrossingBatchBoundariesArriveWhole) {
  const size_t kBatch = kReceiverBatchBytes;
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"a document larger than the rest of the batch", {kBatch / 3, kBatch / 3, kBatch / 3 + 100, 50}},
      {"documents that fill a batch exactly", {kBatch / 2, kBatch / 2, kBatch / 2, 7 * 1024}},
      {"a document larger than a batch between small ones", {300, kBatch + kBatch / 2, 300, 300}},
      {"a document as large as the 16 MiB limit", {1000, static_cast<size_t>(kMaxItemSize), 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> docs;
    for (size_t i = 0; i < c.sizes.size(); ++i) docs.push_back(DocOfSize(static_cast<int>(i), c.sizes[i]));
    const std::string want = Concat(docs);
    // Read in the pieces the restore's document reader asks for, and in odd
    // pieces that never line up with a document.
    for (size_t chunk : {size_t{1} << 20, size_t{4093}}) {
      SCOPED_TRACE(chunk);
      ArchiveWriter w;
      w.Entry("d", "a").WritePrelude();
      w.Data("d", "a", docs).End("d", "a");
      Harness h(w);
      auto intent = h.Regular("d", "a");
      ASSERT_TRUE(intent->BSONFile->Open().ok());
      std::thread run([&] { h.result = h.demux->Run(); });
      std::string got;
      base::IoResult r = ReadAllInChunks(*intent->BSONFile, chunk, &got);
      run.join();
      EXPECT_TRUE(h.result.ok()) << h.result.Text();
      EXPECT_TRUE(r.err.SameAs(base::ErrEOF())) << r.err.Text();
      EXPECT_TRUE(got == want) << "got " << got.size() << " bytes of " << want.size();
      EXPECT_EQ(intent->BSONFile->Pos(), static_cast<int64_t>(want.size()));
    }
  }
}

// Serves the stream and checks, at every read, that the demultiplexer never
// holds more for the reader than the bounded buffer.
class BoundCheckingReader : public base::Reader {
 public:
  BoundCheckingReader(std::string data, size_t slack) : data_(std::move(data)), slack_(slack) {}
  base::IoResult Read(std::span<char> buf) override {
    if (reader_) {
      const int64_t held = static_cast<int64_t>(pos_ - base_) - reader_->Pos();
      max_held = std::max(max_held.load(), held);
    }
    if (pos_ >= data_.size()) return {0, base::ErrEOF()};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  // From now on (the prelude has been read) the reader's bytes are counted.
  void Watch(intents::file* reader) {
    reader_ = reader;
    base_ = pos_;
  }
  int64_t Limit() const { return static_cast<int64_t>(kReceiverMaxBufferedBytes + slack_); }
  std::atomic<int64_t> max_held{0};

 private:
  std::string data_;
  size_t slack_;
  size_t pos_ = 0, base_ = 0;
  intents::file* reader_ = nullptr;
};

TEST(DemuxBatchTest, InputHeldForAReaderStaysWithinTheBoundedBuffer) {
  // 16 MiB in blocks of 8 MiB, interleaved with a muted namespace; the
  // reader starts late and reads slowly, so a demultiplexer that did not
  // wait would read far ahead.
  ArchiveWriter w;
  w.Entry("d", "a").Entry("d", "m").WritePrelude();
  const size_t kDoc = 10 << 10;
  int id = 0;
  std::vector<std::string> all;
  for (int block = 0; block < 2; ++block) {
    std::vector<std::string> docs;
    for (size_t bytes = 0; bytes < (size_t{8} << 20); bytes += kDoc) docs.push_back(DocOfSize(id++, kDoc));
    all.insert(all.end(), docs.begin(), docs.end());
    w.Data("d", "a", docs).Data("d", "m", Docs(0, 3));
  }
  w.End("d", "a").End("d", "m");
  // Headers, terminators and the document being read are not held.
  auto in = std::make_shared<BoundCheckingReader>(w.out, 2 * kDoc);
  Harness h(in);
  auto intent = h.Regular("d", "a");
  h.Mute("d.m");
  ASSERT_TRUE(intent->BSONFile->Open().ok());
  in->Watch(intent->BSONFile.get());
  std::thread run([&] { h.result = h.demux->Run(); });
  // The reader starts once the demultiplexer holds more than a batch for it,
  // however long a busy machine takes to get it there.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       in->max_held.load() <= static_cast<int64_t>(kReceiverBatchBytes) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  DocsRead read = ReadDocs(*intent->BSONFile, 0);
  run.join();
  EXPECT_TRUE(h.result.ok()) << h.result.Text();
  EXPECT_TRUE(read.docs == all) << read.docs.size() << " of " << all.size() << " documents";
  EXPECT_LE(in->max_held.load(), in->Limit());
  // The reader did wait for batches, so the buffer was used.
  EXPECT_GT(in->max_held.load(), static_cast<int64_t>(kReceiverBatchBytes));
}

TEST(DemuxBatchTest, InterleavedNamespacesOfManyBatchesEachArriveInOrder) {
  ArchiveWriter w;
  w.Entry("d", "a").Entry("d", "b").WritePrelude();
  std::map<std::string, std::vector<std::string>> want;
  const size_t kDoc = 3000;
  int id = 0;
  for (int block = 0; block < 4; ++block) {
    for (std::string c : {"a", "b"}) {
      std::vector<std::string> docs;
      // Blocks of about one and a half batches: boundaries fall inside.
      for (size_t bytes = 0; bytes < kReceiverBatchBytes * 3 / 2; bytes += kDoc) docs.push_back(DocOfSize(id++, kDoc));
      want["d." + c].insert(want["d." + c].end(), docs.begin(), docs.end());
      w.Data("d", c, docs);
    }
  }
  w.End("d", "b").End("d", "a");
  Harness h(w);
  h.Regular("d", "a");
  h.Regular("d", "b");
  h.Start();
  std::map<std::string, DocsRead> read = Workers(h.mgr, 2).Join();
  h.Join();
  ASSERT_TRUE(h.result.ok()) << h.result.Text();
  for (const auto& [ns, docs] : want) {
    SCOPED_TRACE(ns);
    EXPECT_TRUE(read[ns].err.ok()) << read[ns].err.Text();
    EXPECT_TRUE(read[ns].docs == docs) << read[ns].docs.size() << " of " << docs.size() << " documents";
  }
}

TEST(DemuxBatchTest, ChecksumMismatchAfterSeveralBatchesReachesTheBlockedReader) {
  // Two blocks of several batches each, then an end block with a wrong
  // checksum: the reader gets every document handed over, each once and in
  // order, and then the stream's error instead of the end.
  ArchiveWriter w;
  w.Entry("d", "a").Entry("d", "m").WritePrelude();
  std::vector<std::string> all;
  for (int block = 0; block < 2; ++block) {
    std::vector<std::string> docs = Docs(block * 4000, block * 4000 + 4000, 1000);
    all.insert(all.end(), docs.begin(), docs.end());
    w.Data("d", "a", docs).Data("d", "m", Docs(0, 1));
  }
  ASSERT_GT(Concat(all).size(), 5 * kReceiverBatchBytes);
  w.End("d", "m").End("d", "a", w.Checksum("d", "a") ^ 1);
  Harness h(w);
  h.Regular("d", "a");
  h.Mute("d.m");
  h.Start();
  std::map<std::string, DocsRead> read = Workers(h.mgr, 1).Join();
  h.Join();
  EXPECT_EQ(h.result.Text().rfind("corruption found in archive; ParserConsumer.HeaderBSON() ( CRC mismatch for "
                                  "namespace d.a, ",
                                  0),
            0u)
      << h.result.Text();
  EXPECT_TRUE(read["d.a"].err.SameAs(h.result)) << read["d.a"].err.Text();
  EXPECT_TRUE(read["d.a"].docs == all) << read["d.a"].docs.size() << " of " << all.size() << " documents";
}

TEST(DemuxBatchTest, StreamFailingWhileBatchesAreInFlightEndsTheReaderAfterWholeDocuments) {
  // The input breaks in the middle of the third batch's documents.
  ArchiveWriter w;
  w.Entry("d", "a").WritePrelude();
  const std::vector<std::string> docs = Docs(0, 4000, 1000);
  w.Data("d", "a", docs).End("d", "a");
  const size_t cut = w.out.size() - Concat(docs).size() / 3;
  const base::Error broken = base::NewError("the disk has gone");
  Harness h(std::make_shared<testing::FailingReader>(w.out, cut, broken));
  auto intent = h.Regular("d", "a");
  ASSERT_TRUE(intent->BSONFile->Open().ok());
  std::thread run([&] { h.result = h.demux->Run(); });
  DocsRead read = ReadDocs(*intent->BSONFile, 0);
  run.join();
  EXPECT_TRUE(base::Is(h.result, broken)) << h.result.Text();
  EXPECT_TRUE(read.err.SameAs(h.result)) << read.err.Text();
  // Whole documents only, in order, none twice: a prefix of the namespace,
  // and at least the batches handed over before the break.
  ASSERT_LE(read.docs.size(), docs.size());
  EXPECT_TRUE(std::equal(read.docs.begin(), read.docs.end(), docs.begin()));
  EXPECT_GE(Concat(read.docs).size(), kReceiverBatchBytes);
}

TEST(DemuxBatchTest, ReaderStoppingMidBatchReleasesADemultiplexerWaitingForRoom) {
  // 6 MiB in one block: the demultiplexer fills the queue and waits for room
  // while the reader, one document into its first batch, gives up.
  ArchiveWriter w;
  w.Entry("d", "a").WritePrelude();
  w.Data("d", "a", Docs(0, 6000, 1000)).End("d", "a");
  Harness h(w);
  auto intent = h.Regular("d", "a");
  ASSERT_TRUE(intent->BSONFile->Open().ok());
  std::thread run([&] { h.result = h.demux->Run(); });
  std::vector<char> doc(2000);
  ASSERT_TRUE(base::ReadFull(*intent->BSONFile, std::span<char>(doc.data(), Doc(0, 1000).size())).err.ok());
  EXPECT_EQ(std::string(doc.data(), Doc(0, 1000).size()), Doc(0, 1000));
  ASSERT_TRUE(intent->BSONFile->Close().ok());
  run.join();
  EXPECT_TRUE(base::Is(h.result, ErrReaderStopped())) << h.result.Text();
}

TEST(DemuxTest, CutStreamsReleaseEveryWaiter) {
  struct Case {
    std::string name;
    std::function<void(ArchiveWriter&)> blocks;
    std::string error;
  };
  const Case cases[] = {
      {"between blocks, a namespace unfinished", [](ArchiveWriter& w) { w.Data("d", "a", Docs(0, 2)); },
       "corruption found in archive; ParserConsumer.End ( error demultiplexing archive; archive finished but "
       "contained files were unfinished ([d.a d.b]) )"},
      {"right after the prelude", [](ArchiveWriter&) {},
       "corruption found in archive; ParserConsumer.End ( error demultiplexing archive; archive finished but "
       "contained files were unfinished ([d.a d.b]) )"},
      {"between blocks, one namespace never seen", [](ArchiveWriter& w) { w.Data("d", "a", Docs(0, 2)).End("d", "a"); },
       "corruption found in archive; ParserConsumer.End ( error demultiplexing archive; archive finished but "
       "contained files were unfinished ([d.b]) )"},
      {"inside a document",
       [](ArchiveWriter& w) {
         w.Data("d", "a", Docs(0, 2));
         w.out.resize(w.out.size() - 10);
       },
       "corruption found in archive; ParserConsumer.BodyBSON() ( corruption found in archive; read bson ( "
       "unexpected EOF ) )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveWriter w;
    w.Entry("d", "a").Entry("d", "b").WritePrelude();
    c.blocks(w);
    Harness h(w);
    h.Regular("d", "a");
    h.Regular("d", "b");
    h.Start();
    std::map<std::string, DocsRead> read = Workers(h.mgr, 2).Join();
    h.Join();
    EXPECT_EQ(h.result.Text(), c.error);
    for (const auto& [ns, r] : read) {
      // A reader still waiting when the stream failed gets its error.
      if (r.err) {
        EXPECT_TRUE(r.err.SameAs(h.result)) << ns << ": " << r.err.Text();
      }
    }
    if (read.contains("d.a") && c.name != "between blocks, one namespace never seen") {
      EXPECT_TRUE(read["d.a"].err.SameAs(h.result));
    }
    EXPECT_EQ(h.mgr.Pop(), nullptr);
  }
}

TEST(DemuxBatchTest, AReceiverLetsGoOfItsBatchesAtEveryEndOfItsNamespace) {
  // Several batches' worth in two blocks, so that batches are kept for reuse
  // while the namespace is open; however the namespace ends for its reader,
  // the receiver then holds nothing.
  const std::vector<std::string> docs = Docs(0, 8000, 1000);
  const base::Error broken = base::NewError("the disk has gone");
  struct Case {
    std::string name;
    bool cut;           // the input breaks after the first block
    bool reader_stops;  // the reader closes its data after a few batches
  };
  const Case cases[] = {
      {"the end block", false, false},
      {"the stream's failure", true, false},
      {"the reader's Close", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveWriter w;
    w.Entry("d", "a").Entry("d", "m").WritePrelude();
    w.Data("d", "a", std::vector<std::string>(docs.begin(), docs.begin() + 4000)).Data("d", "m", Docs(0, 1));
    const size_t cut = w.out.size();
    w.Data("d", "a", std::vector<std::string>(docs.begin() + 4000, docs.end())).End("d", "a").End("d", "m");
    Harness h(c.cut ? std::shared_ptr<base::Reader>(std::make_shared<testing::FailingReader>(w.out, cut, broken))
                    : std::make_shared<base::StringReader>(w.out));
    auto intent = h.Regular("d", "a");
    h.Mute("d.m");
    auto* receiver = dynamic_cast<RegularCollectionReceiver*>(intent->BSONFile.get());
    ASSERT_TRUE(receiver->Open().ok());
    std::thread run([&] { h.result = h.demux->Run(); });
    std::vector<char> buf(64 << 10);
    size_t read = 0;
    size_t most_held = 0;
    bool closed = false;
    base::IoResult r;
    while (!(r = receiver->Read(buf)).err) {
      read += r.n;
      most_held = std::max(most_held, receiver->HeldBytes());
      if (c.reader_stops && !closed && read >= 3 * kReceiverBatchBytes) {
        ASSERT_TRUE(receiver->Close().ok());
        closed = true;
      }
    }
    run.join();
    EXPECT_GE(most_held, kReceiverBatchBytes);
    EXPECT_EQ(receiver->HeldBytes(), 0u);
    if (c.cut) {
      EXPECT_TRUE(r.err.SameAs(h.result)) << r.err.Text();
    } else if (c.reader_stops) {
      EXPECT_TRUE(base::Is(r.err, ErrReaderStopped())) << r.err.Text();
    } else {
      EXPECT_TRUE(r.err.SameAs(base::ErrEOF())) << r.err.Text();
      EXPECT_EQ(read, Concat(docs).size());
    }
  }
}

TEST(DemuxBatchTest, NamespacesReadOneAfterAnotherKeepNoBuffersOnceEnded) {
  // An archive of many small collections costs what the open ones hold, not
  // what every one it held did.
  constexpr int kNamespaces = 300;
  ArchiveWriter w;
  for (int i = 0; i < kNamespaces; ++i) w.Entry("d", "c" + std::to_string(i));
  w.WritePrelude();
  for (int i = 0; i < kNamespaces; ++i) {
    w.Data("d", "c" + std::to_string(i), Docs(i, i + 3)).End("d", "c" + std::to_string(i));
  }
  Harness h(w);
  std::vector<intents::IntentPtr> intents;
  for (int i = 0; i < kNamespaces; ++i) intents.push_back(h.Regular("d", "c" + std::to_string(i)));
  h.Start();
  std::map<std::string, DocsRead> read = Workers(h.mgr, 4).Join();
  h.Join();
  ASSERT_TRUE(h.result.ok()) << h.result.Text();
  size_t held = 0;
  for (int i = 0; i < kNamespaces; ++i) {
    EXPECT_EQ(read["d.c" + std::to_string(i)].docs, Docs(i, i + 3));
    held += dynamic_cast<RegularCollectionReceiver&>(*intents[static_cast<size_t>(i)]->BSONFile).HeldBytes();
  }
  EXPECT_EQ(held, 0u);
}

// A consumer that fails at the given step.
class failingOut : public DemuxOut {
 public:
  failingOut(bool fail_block_end, base::Error err) : fail_block_end_(fail_block_end), err_(std::move(err)) {}
  base::IoResult Write(std::string_view doc) override { return {doc.size(), {}}; }
  base::Error BlockEnd() override { return fail_block_end_ ? err_ : base::Error(); }
  base::Error Close() override { return err_; }
  void Abort(const base::Error&) override {}

 private:
  bool fail_block_end_;
  base::Error err_;
};

TEST(DemuxBatchTest, AConsumerThatCannotTakeItsLastDocumentsFailsTheStream) {
  // A block end or an end block whose hand-over fails would otherwise lose
  // documents while the stream reports success.
  for (bool at_block_end : {true, false}) {
    SCOPED_TRACE(at_block_end ? "block end" : "end block");
    ArchiveWriter w;
    w.Entry("d", "a").WritePrelude();
    w.Data("d", "a", Docs(0, 2)).End("d", "a");
    Harness h(w);
    const base::Error lost = base::NewError("nobody takes these");
    h.demux->Open("d.a", std::make_shared<failingOut>(at_block_end, lost));
    base::Error err = h.demux->Run();
    EXPECT_TRUE(base::Is(err, lost)) << err.Text();
    EXPECT_EQ(err.Text(), "corruption found in archive; ParserConsumer.HeaderBSON() ( nobody takes these )");
  }
}

// A data file that cannot be opened.
class unopenableFile : public MutedCollection {
 public:
  base::Error Open() override { return base::NewError("no such file"); }
};

TEST(DemuxBatchTest, AnAnnouncedNamespaceWhoseDataCannotBeOpenedFailsTheStream) {
  ArchiveWriter w;
  w.Entry("d", "a").WritePrelude();
  w.Data("d", "a", Docs(0, 1)).End("d", "a");
  Harness h(w);
  auto intent = std::make_shared<intents::Intent>();
  intent->DB = "d";
  intent->C = "a";
  intent->BSONFile = std::make_shared<unopenableFile>();
  h.mgr.Put(intent);
  h.Start();
  EXPECT_EQ(h.mgr.Pop(), nullptr);
  h.Join();
  EXPECT_EQ(h.result.Text(),
            "corruption found in archive; ParserConsumer.HeaderBSON() ( error demultiplexing archive; failed "
            "arranging a consumer for new namespace ( opening the data of namespace d.a: no such file ) )");
}

}  // namespace
}  // namespace common::archive
