#include "common/archive/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/out_of_memory.h"
#include "common/archive/demux.h"
#include "common/archive/metadata_file.h"
#include "common/archive/parser.h"
#include "common/archive/prelude_builder.h"
#include "common/archive/test_layout.h"
#include "common/intents/manager.h"

namespace common::archive {
namespace {

using namespace testing;  // the byte builders

// The archive output: keeps what it is given and each write's size, and can
// fail from a chosen byte offset on, with an error or with a short count.
class RecordingOutput : public base::WriteCloser {
 public:
  RecordingOutput() = default;
  RecordingOutput(size_t fail_at, base::Error err) : fail_at_(fail_at), err_(std::move(err)) {}

  base::IoResult Write(std::string_view bytes) override {
    ++attempts;
    if (failed) ++attempts_after_failure;
    size_t room = fail_at_ > data.size() ? fail_at_ - data.size() : 0;
    if (bytes.size() <= room) {
      data.append(bytes);
      writes.push_back(bytes.size());
      return {bytes.size(), {}};
    }
    data.append(bytes.substr(0, room));
    failed = true;
    return {room, err_};  // an empty err_ gives a short write without error
  }
  base::Error Close() override {
    ++closes;
    return close_err;
  }

  // Written by the multiplexer thread, read by the test after Finish.
  std::string data;
  std::vector<size_t> writes;
  int attempts = 0;
  int attempts_after_failure = 0;
  bool failed = false;
  int closes = 0;
  base::Error close_err;

 private:
  size_t fail_at_ = SIZE_MAX;
  base::Error err_;
};

class CountingNotifier : public notifier {
 public:
  void Notify() override { ++count; }
  std::atomic<int> count{0};
};

// A multiplexer running on its own thread over a recording output.
class MuxRun {
 public:
  explicit MuxRun(std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>())
      : out(std::move(output)), mux(NewMultiplexer(out, shutdown)), thread_([m = mux] { m->Run(); }) {}
  ~MuxRun() {
    // Ends the loop so the thread can be joined; a test that cares about the
    // result has asked Finish for it already (later calls repeat it).
    base::IgnoreError(mux->Finish(), "the tests check the result themselves");
    thread_.join();
  }

  std::shared_ptr<MuxIn> Input(const std::string& db, const std::string& coll) {
    auto intent = std::make_shared<intents::Intent>();
    intent->DB = db;
    intent->C = coll;
    auto in = std::make_shared<MuxIn>(intent, mux);
    intent->BSONFile = in;
    intents.push_back(intent);
    return in;
  }

  std::shared_ptr<RecordingOutput> out;
  std::shared_ptr<CountingNotifier> shutdown = std::make_shared<CountingNotifier>();
  std::shared_ptr<Multiplexer> mux;
  std::vector<intents::IntentPtr> intents;

 private:
  std::thread thread_;
};

void WriteAll(MuxIn& in, const std::vector<std::string>& docs) {
  for (const std::string& d : docs) {
    base::IoResult r = in.Write(d);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    ASSERT_EQ(r.n, d.size());
  }
}

std::string Concat(const std::vector<std::string>& docs, size_t from = 0, size_t to = SIZE_MAX) {
  std::string s;
  for (size_t i = from; i < std::min(to, docs.size()); ++i) s += docs[i];
  return s;
}

// Compares long byte strings by their first difference.
void ExpectSameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return;
  size_t n = std::min(actual.size(), expected.size());
  size_t i = 0;
  while (i < n && actual[i] == expected[i]) ++i;
  ADD_FAILURE() << "first difference at byte " << i << " (sizes " << actual.size() << " and " << expected.size() << ")";
}

TEST(MuxTest, OneCollectionAfterThePreludeIsOneDataBlockAndItsEndBlock) {
  MuxRun run;
  Prelude prelude;
  prelude.Header = Header{4, "0.1", "7.0.1", "test"};
  prelude.AddMetadata({"d", "c", "", 0});
  ASSERT_TRUE(prelude.Write(*run.mux->Out()).ok());
  const std::string prelude_bytes = run.out->data;

  auto in = run.Input("d", "c");
  ASSERT_TRUE(in->Open().ok());
  const std::vector<std::string> docs = {SizedDoc(1, 40), SizedDoc(2, 50), SizedDoc(3, 60)};
  WriteAll(*in, docs);
  ASSERT_TRUE(in->Close().ok());
  ASSERT_TRUE(run.mux->Finish().ok());

  const std::string body = Concat(docs);
  EXPECT_EQ(run.out->data, prelude_bytes + DataHeaderBytes("d", "c") + body + kTerminator +
                               EndHeaderBytes("d", "c", CrcOf(body)) + kTerminator);
  // The three documents travel as one batch, written at once.
  const std::vector<size_t> mux_writes(run.out->writes.end() - 5, run.out->writes.end());
  EXPECT_EQ(mux_writes, (std::vector<size_t>{DataHeaderBytes("d", "c").size(), body.size(), 4,
                                             EndHeaderBytes("d", "c", CrcOf(body)).size(), 4}));
  EXPECT_EQ(run.out->closes, 1);
  EXPECT_EQ(run.shutdown->count, 0);
}

TEST(MuxTest, EmptyCollectionIsTheEightyByteExample) {
  MuxRun run;
  auto in = run.Input("d", "x");
  ASSERT_TRUE(in->Open().ok());
  ASSERT_TRUE(in->Close().ok());
  ASSERT_TRUE(run.mux->Finish().ok());
  const unsigned char expected[] = {0x21, 0x00, 0x00, 0x00, 0x02, 0x64, 0x62, 0x00, 0x02, 0x00, 0x00, 0x00, 0x64,
                                    0x00, 0x02, 0x63, 0x6F, 0x6C, 0x6C, 0x65, 0x63, 0x74, 0x69, 0x6F, 0x6E, 0x00,
                                    0x02, 0x00, 0x00, 0x00, 0x78, 0x00, 0x00,  //
                                    0xFF, 0xFF, 0xFF, 0xFF,                    //
                                    0x27, 0x00, 0x00, 0x00, 0x02, 0x64, 0x62, 0x00, 0x02, 0x00, 0x00, 0x00, 0x64,
                                    0x00, 0x02, 0x63, 0x6F, 0x6C, 0x6C, 0x65, 0x63, 0x74, 0x69, 0x6F, 0x6E, 0x00,
                                    0x02, 0x00, 0x00, 0x00, 0x78, 0x00, 0x08, 0x45, 0x4F, 0x46, 0x00, 0x01, 0x00,  //
                                    0xFF, 0xFF, 0xFF, 0xFF};
  static_assert(sizeof(expected) == 80);
  EXPECT_EQ(run.out->data, std::string(reinterpret_cast<const char*>(expected), sizeof(expected)));
}

TEST(MuxTest, OplogBlocksCarryTheEmptyDatabaseName) {
  MuxRun run;
  auto in = run.Input("", "oplog");
  ASSERT_TRUE(in->Open().ok());
  const std::string entry = SizedDoc(7, 64);
  WriteAll(*in, {entry});
  ASSERT_TRUE(in->Close().ok());
  ASSERT_TRUE(run.mux->Finish().ok());
  EXPECT_EQ(run.out->data, DataHeaderBytes("", "oplog") + entry + kTerminator +
                               EndHeaderBytes("", "oplog", CrcOf(entry)) + kTerminator);
}

// Batches of up to 16 MiB: full batches of one namespace follow each other in
// one block, a switch to another namespace ends the block and opens a new
// one, and the checksum runs over all of a namespace's blocks.
TEST(MuxTest, BatchesInterleaveAsBlocksWithATerminatorAtEverySwitch) {
  constexpr size_t kMiB = 1 << 20;
  MuxRun run;
  auto a = run.Input("d", "a");
  auto b = run.Input("e", "b");
  ASSERT_TRUE(a->Open().ok());
  ASSERT_TRUE(b->Open().ok());
  std::vector<std::string> da, db;
  for (int i = 0; i < 9; ++i) da.push_back(SizedDoc(i, 4 * kMiB));
  for (int i = 0; i < 5; ++i) db.push_back(SizedDoc(100 + i, 4 * kMiB));
  WriteAll(*a, da);  // four documents fill a batch: two batches go, one document waits
  WriteAll(*b, db);  // one batch goes, one document waits
  ASSERT_TRUE(a->Close().ok());
  ASSERT_TRUE(b->Close().ok());
  ASSERT_TRUE(run.mux->Finish().ok());

  const std::string ha = DataHeaderBytes("d", "a"), hb = DataHeaderBytes("e", "b");
  const std::string expected = ha + Concat(da, 0, 8) + kTerminator + hb + Concat(db, 0, 4) + kTerminator + ha + da[8] +
                               kTerminator + EndHeaderBytes("d", "a", CrcOf(Concat(da))) + kTerminator + hb + db[4] +
                               kTerminator + EndHeaderBytes("e", "b", CrcOf(Concat(db))) + kTerminator;
  ExpectSameBytes(run.out->data, expected);
  // Each batch reaches the output in parts, so that a slow output shows it
  // moves (Stalled).
  for (size_t w : run.out->writes) EXPECT_LE(w, Multiplexer::kProgressStep);
}

TEST(MuxTest, DocumentThatDoesNotFitSendsThePendingBatchFirst) {
  constexpr size_t kMiB = 1 << 20;
  MuxRun run;
  auto in = run.Input("d", "c");
  ASSERT_TRUE(in->Open().ok());
  const std::vector<std::string> docs = {SizedDoc(1, 8 * kMiB), SizedDoc(2, 10 * kMiB)};
  WriteAll(*in, docs);
  ASSERT_TRUE(in->Close().ok());
  ASSERT_TRUE(run.mux->Finish().ok());
  const std::string body = Concat(docs);
  ExpectSameBytes(run.out->data,
                  DataHeaderBytes("d", "c") + body + kTerminator + EndHeaderBytes("d", "c", CrcOf(body)) + kTerminator);
  // The first document went as a batch of its own: a part ends with it.
  const size_t firstBatchEnd = DataHeaderBytes("d", "c").size() + docs[0].size();
  size_t written = 0;
  bool boundary = false;
  for (size_t w : run.out->writes) {
    EXPECT_LE(w, Multiplexer::kProgressStep);
    written += w;
    boundary = boundary || written == firstBatchEnd;
  }
  EXPECT_TRUE(boundary);
}

// The largest document the restore reads passes; one byte more fails with
// the namespace named, and the stream stays readable.
TEST(MuxTest, DocumentsAboveSixteenMiBAreRefusedNamingTheNamespace) {
  MuxRun run;
  auto in = run.Input("d", "big");
  ASSERT_TRUE(in->Open().ok());
  const std::string largest = SizedDoc(1, static_cast<size_t>(kMaxItemSize));
  const std::string too_large = SizedDoc(2, static_cast<size_t>(kMaxItemSize) + 1);
  WriteAll(*in, {largest});
  base::IoResult r = in->Write(too_large);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "document of 16777217 bytes in d.big is larger than the 16777216 bytes an archive can carry");
  ASSERT_TRUE(in->Close().ok());
  ASSERT_TRUE(run.mux->Finish().ok());
  ExpectSameBytes(run.out->data, DataHeaderBytes("d", "big") + largest + kTerminator +
                                     EndHeaderBytes("d", "big", CrcOf(largest)) + kTerminator);
}

TEST(MuxDeathTest, MalformedDocumentsBreakTheContract) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string hundred_given_ninety = SizedDoc(1, 100).substr(0, 90);
  std::string no_zero = SizedDoc(1, 40);
  no_zero.back() = '\x07';
  struct Case {
    std::string doc;
    std::string message;
  } cases[] = {
      {hundred_given_ninety, "corrupt bson in MuxIn\\.Write \\(size 100/90\\)"},
      {no_zero, "corrupt bson in MuxIn\\.Write bson has no-zero terminator 7, \\(size 40/40\\)"},
      {std::string("\x05\x00", 2), "corrupt bson in MuxIn\\.Write"},
      {Le32(0) + std::string(4, '\0'), "corrupt bson in MuxIn\\.Write \\(size 0/8\\)"},
  };
  for (const Case& c : cases) {
    auto intent = std::make_shared<intents::Intent>();
    intent->DB = "d";
    intent->C = "c";
    MuxIn in(intent, nullptr);
    EXPECT_EXIT(in.Write(c.doc), ::testing::ExitedWithCode(2), c.message);
  }
}

// An output failure: the readers are told to stop, nothing more reaches the
// output, every input that ends after the failure (its batch or its end block
// lost) learns it, and the result is the failure. The output is closed once.
TEST(MuxTest, OutputFailuresStopTheDumpAndBecomeTheResult) {
  const std::vector<std::string> da = {SizedDoc(1, 40), SizedDoc(2, 50)};
  const std::vector<std::string> db = {SizedDoc(3, 60)};
  const std::string a_data = DataHeaderBytes("d", "a") + Concat(da) + kTerminator;
  const std::string a_end = EndHeaderBytes("d", "a", CrcOf(Concat(da))) + kTerminator;
  const std::string b_data = DataHeaderBytes("d", "b") + Concat(db) + kTerminator;
  const std::string b_end = EndHeaderBytes("d", "b", CrcOf(Concat(db))) + kTerminator;
  const std::string whole = a_data + a_end + b_data + b_end;
  const size_t a_header = DataHeaderBytes("d", "a").size();
  const base::Error disk_full = base::NewError("write archive: no space left on device");

  struct Case {
    const char* name;
    size_t fail_at;
    base::Error err;  // empty: a short count without error
    bool a_fails;     // a's close meets the failure (b's always does)
  } cases[] = {
      {"in a's data header", 3, disk_full, true},
      {"in a's documents", a_header + 45, disk_full, true},
      {"short write of a's documents", a_header + 45, {}, true},
      {"at a's data terminator", a_data.size() - 2, disk_full, true},
      {"in a's end header", a_data.size() + 10, disk_full, true},
      {"in b's data header", a_data.size() + a_end.size(), disk_full, false},
      {"at the last terminator", whole.size() - 1, disk_full, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error& expected = c.err ? c.err : ErrShortWrite();
    MuxRun run(std::make_shared<RecordingOutput>(c.fail_at, c.err));
    auto a = run.Input("d", "a");
    auto b = run.Input("d", "b");
    ASSERT_TRUE(a->Open().ok());
    WriteAll(*a, da);
    base::Error a_err = a->Close();
    EXPECT_TRUE(c.a_fails ? a_err.SameAs(expected) : a_err.ok()) << a_err.Text();
    EXPECT_EQ(run.shutdown->count, c.a_fails ? 1 : 0);
    ASSERT_TRUE(b->Open().ok());
    WriteAll(*b, db);
    EXPECT_TRUE(b->Close().SameAs(expected));
    base::Error result = run.mux->Finish();

    EXPECT_TRUE(result.SameAs(expected)) << result.Text();
    EXPECT_EQ(run.shutdown->count, 1);
    EXPECT_EQ(run.out->data, whole.substr(0, c.fail_at));
    EXPECT_EQ(run.out->attempts_after_failure, 0);
    EXPECT_EQ(run.out->closes, 1);
  }
}

// Memory that runs out while the loop serves an input (here: inside the
// output's write) fails the run as a failed write does, instead of ending the
// process: the input and every later one are answered with it, and it is the
// result.
TEST(MuxTest, MemoryThatRunsOutInTheLoopFailsTheRunAndAnswersTheInputs) {
  const std::vector<std::string> da = {SizedDoc(1, 40)};
  const size_t a_data = DataHeaderBytes("d", "a").size() + da[0].size() + kTerminator.size();
  const size_t a_end = EndHeaderBytes("d", "a", CrcOf(da[0])).size() + kTerminator.size();
  class OutOfMemoryOutput : public RecordingOutput {
   public:
    explicit OutOfMemoryOutput(size_t at) : at_(at) {}
    base::IoResult Write(std::string_view bytes) override {
      if (data.size() + bytes.size() > at_) throw std::bad_alloc();
      return RecordingOutput::Write(bytes);
    }

   private:
    size_t at_;
  };
  struct Case {
    const char* name;
    size_t at;     // the output finds no memory for a write past this byte
    bool a_fails;  // a's close meets it (b's always does)
  } cases[] = {
      {"a's batch", 3, true},
      {"a's end block", a_data + 3, true},
      {"b's batch", a_data + a_end + 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxRun run(std::make_shared<OutOfMemoryOutput>(c.at));
    auto a = run.Input("d", "a");
    auto b = run.Input("d", "b");
    ASSERT_TRUE(a->Open().ok());
    WriteAll(*a, da);
    base::Error a_err = a->Close();
    EXPECT_TRUE(c.a_fails ? a_err.SameAs(base::ErrOutOfMemory()) : a_err.ok()) << a_err.Text();
    ASSERT_TRUE(b->Open().ok());
    WriteAll(*b, {SizedDoc(2, 60)});
    EXPECT_TRUE(b->Close().SameAs(base::ErrOutOfMemory()));
    // The loop waits for events again: no write of its is under way.
    EXPECT_FALSE(run.mux->Stalled(std::chrono::steady_clock::duration::zero()));
    EXPECT_TRUE(run.mux->Finish().SameAs(base::ErrOutOfMemory()));
    EXPECT_EQ(run.shutdown->count, 1);
    EXPECT_LE(run.out->data.size(), c.at);
    EXPECT_EQ(run.out->closes, 1);
  }
}

// A batch lost to an earlier failure fails the write that sent it.
TEST(MuxTest, WritesAfterAFailureFail) {
  constexpr size_t kMiB = 1 << 20;
  const base::Error broken_pipe = base::NewError("write /dev/stdout: broken pipe");
  MuxRun run(std::make_shared<RecordingOutput>(10, broken_pipe));
  auto a = run.Input("d", "a");
  auto b = run.Input("d", "b");
  ASSERT_TRUE(a->Open().ok());
  ASSERT_TRUE(b->Open().ok());
  WriteAll(*a, {SizedDoc(1, 40)});
  EXPECT_TRUE(a->Close().SameAs(broken_pipe));
  const std::string doc = SizedDoc(2, 6 * kMiB);
  WriteAll(*b, {doc, doc});
  EXPECT_TRUE(b->Write(doc).err.SameAs(broken_pipe));  // the third does not fit: the first two go
  EXPECT_TRUE(run.mux->Finish().SameAs(broken_pipe));
  EXPECT_EQ(run.out->data.size(), 10u);
}

TEST(MuxTest, FailedCloseOfTheOutputIsTheResult) {
  auto output = std::make_shared<RecordingOutput>();
  output->close_err = base::NewError("gzip trailer: no space left on device");
  MuxRun run(output);
  auto in = run.Input("d", "c");
  ASSERT_TRUE(in->Open().ok());
  WriteAll(*in, {SizedDoc(1, 40)});
  ASSERT_TRUE(in->Close().ok());
  base::Error result = run.mux->Finish();
  EXPECT_TRUE(base::Is(result, output->close_err)) << result.Text();
  EXPECT_TRUE(run.mux->Finish().SameAs(result));  // asked again: the same result, no second close
  EXPECT_EQ(output->closes, 1);
}

// Finishing with inputs still open names them in the result; nothing opens,
// writes or ends after the finish, and nothing waits for ever.
TEST(MuxTest, NothingOpensOrWritesAfterTheFinish) {
  MuxRun run;
  auto open1 = run.Input("d", "one");
  auto open2 = run.Input("d", "two");
  auto late = run.Input("d", "late");
  ASSERT_TRUE(open1->Open().ok());
  ASSERT_TRUE(open2->Open().ok());
  WriteAll(*open1, {SizedDoc(1, 40)});
  base::Error result = run.mux->Finish();
  EXPECT_EQ(result.Text(), "Mux ending but selectCases still open 3");
  EXPECT_TRUE(base::Is(result, ErrInputsLeftOpen()));

  base::Error err = late->Open();
  EXPECT_EQ(err.Text(), "cannot open d.late in the archive: the archive multiplexer has finished");
  EXPECT_FALSE(open1->Close().ok());
  EXPECT_FALSE(open2->Close().ok());
  // Nothing of the open inputs reached the output, which is closed once.
  EXPECT_EQ(run.out->data, "");
  EXPECT_EQ(run.out->closes, 1);
}

// An abandoned namespace (its copy failed) gets no end block. Its open data
// block is ended, so the stream stays readable for the namespaces around it,
// and its pending documents are dropped; abandoning a namespace whose block
// is not the open one writes nothing.
TEST(MuxTest, AnAbandonedNamespaceGetsNoEndBlock) {
  constexpr size_t kMiB = 1 << 20;
  MuxRun run;
  auto a = run.Input("d", "a");
  auto b = run.Input("d", "b");
  auto c = run.Input("d", "c");
  ASSERT_TRUE(a->Open().ok());
  ASSERT_TRUE(b->Open().ok());
  ASSERT_TRUE(c->Open().ok());
  std::vector<std::string> da;
  for (int i = 0; i < 5; ++i) da.push_back(SizedDoc(i, 4 * kMiB));
  WriteAll(*a, da);  // one full batch goes out, one document waits
  const std::string db = SizedDoc(50, 64);
  WriteAll(*b, {db});
  ASSERT_TRUE(a->Abandon().ok());  // its block is the open one
  ASSERT_TRUE(b->Close().ok());
  WriteAll(*c, {SizedDoc(60, 64)});
  ASSERT_TRUE(c->Abandon().ok());  // nothing of it was written
  EXPECT_TRUE(c->Abandon().ok());  // a second time does nothing
  ASSERT_TRUE(run.mux->Finish().ok());

  const std::string expected = DataHeaderBytes("d", "a") + Concat(da, 0, 4) + kTerminator + DataHeaderBytes("d", "b") +
                               db + kTerminator + EndHeaderBytes("d", "b", CrcOf(db)) + kTerminator;
  ExpectSameBytes(run.out->data, expected);
}

// An output that takes nothing until the test lets it (a pipe nobody reads).
class HeldOutput : public RecordingOutput {
 public:
  base::IoResult Write(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return RecordingOutput::Write(bytes);
  }
  void WaitUntilWriting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

// While the output takes nothing, a failed copy still abandons its input at
// once (it has to report its failure), and a finish that may give up does so
// once the output has taken nothing for the grace. The multiplexer goes
// on if the output takes its bytes later, but nothing ends after the finish.
TEST(MuxTest, AStalledOutputKeepsNeitherAFailedCopyNorTheFinishWaiting) {
  auto output = std::make_shared<HeldOutput>();
  MuxRun run(output);
  auto a = run.Input("d", "a");
  auto b = run.Input("d", "b");
  const std::string da = SizedDoc(1, 40);
  ASSERT_TRUE(a->Open().ok());
  ASSERT_TRUE(b->Open().ok());
  WriteAll(*a, {da});
  WriteAll(*b, {SizedDoc(2, 40)});
  base::Error aClosed;
  std::thread closing([&] { aClosed = a->Close(); });  // its batch meets the stalled output
  output->WaitUntilWriting();
  EXPECT_FALSE(run.mux->Stalled(std::chrono::hours(1)));

  auto abandoned = std::async(std::launch::async, [&] { return b->Abandon(); });
  const bool answered = abandoned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the abandon waits for the stalled output";
  if (answered) {
    EXPECT_TRUE(abandoned.get().ok());
    std::optional<base::Error> result = run.mux->FinishUnlessStalled(std::chrono::milliseconds(100));
    EXPECT_FALSE(result) << result->Text();
    EXPECT_TRUE(run.mux->Stalled(std::chrono::milliseconds(100)));
  }

  output->Release();
  closing.join();
  EXPECT_EQ(aClosed.Text(), "cannot end d.a in the archive: the archive multiplexer has finished");
  EXPECT_EQ(run.mux->Finish().Text(), "Mux ending but selectCases still open 2");
  EXPECT_FALSE(run.mux->Stalled(std::chrono::nanoseconds(0)));
  EXPECT_EQ(output->data, DataHeaderBytes("d", "a") + da);

  // An output that takes everything: the finish that may give up waits for
  // the result.
  MuxRun working;
  auto c = working.Input("d", "c");
  ASSERT_TRUE(c->Open().ok());
  std::optional<base::Error> result = working.mux->FinishUnlessStalled(std::chrono::nanoseconds(0));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Text(), "Mux ending but selectCases still open 2");
}

// An output that takes each write, but slowly (a reader at a low rate).
class SlowOutput : public RecordingOutput {
 public:
  base::IoResult Write(std::string_view bytes) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return RecordingOutput::Write(bytes);
  }
};

// An output that moves is never stalled, however long one batch takes it:
// the multiplexer counts each part it takes. Before, a batch that took
// longer than the grace made the output count as stalled while it moved.
TEST(MuxTest, AnOutputThatMovesSlowlyIsNotStalled) {
  constexpr size_t kMiB = 1 << 20;
  constexpr auto kGrace = std::chrono::seconds(1);
  MuxRun run(std::make_shared<SlowOutput>());
  auto in = run.Input("d", "c");
  ASSERT_TRUE(in->Open().ok());
  // 4 MiB: 64 parts of 40 ms, some 2.6 s in one batch.
  std::vector<std::string> docs;
  for (int i = 0; i < 4; ++i) docs.push_back(SizedDoc(i, kMiB));
  WriteAll(*in, docs);
  std::atomic<bool> done{false};
  std::atomic<bool> stalled{false};
  std::thread watcher([&] {
    while (!done.load()) {
      if (run.mux->Stalled(kGrace)) stalled.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  base::Error closed = in->Close();
  done.store(true);
  watcher.join();
  EXPECT_TRUE(closed.ok()) << closed.Text();
  EXPECT_FALSE(stalled.load());
  std::optional<base::Error> result = run.mux->FinishUnlessStalled(kGrace);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->Text();
}

TEST(MuxTest, InputThatWasNeverOpenedRefusesDocumentsAndClosesQuietly) {
  MuxRun run;
  auto in = run.Input("d", "c");
  base::IoResult r = in->Write(SizedDoc(1, 40));
  EXPECT_EQ(r.err.Text(), "archive input d.c is not open");
  EXPECT_TRUE(in->Close().ok());
  EXPECT_TRUE(run.mux->Finish().ok());
  EXPECT_EQ(run.out->data, "");
}

// The restore side in miniature: collects each namespace's documents.
class CollectingOut : public DemuxOut {
 public:
  base::IoResult Write(std::string_view doc) override {
    docs.emplace_back(doc);
    return {doc.size(), {}};
  }
  base::Error Close() override {
    closed = true;
    return {};
  }
  void Abort(const base::Error& err) override { aborted = err; }
  std::vector<std::string> docs;
  bool closed = false;
  base::Error aborted;
};

// Records the block sequence: (namespace, is end block, documents).
class BlockRecorder : public ParserConsumer {
 public:
  struct Block {
    std::string ns;
    bool end;
    int docs = 0;
  };
  base::Error HeaderBSON(std::string_view doc) override {
    auto h = DecodeNamespaceHeader(doc);
    if (!h) return h.error();
    blocks.push_back({h->Database + "." + h->Collection, h->Eof});
    return {};
  }
  base::Error BodyBSON(std::string_view) override {
    ++blocks.back().docs;
    return {};
  }
  base::Error End() override { return {}; }
  std::vector<Block> blocks;
};

// Several dump workers at once, as the dump runs them: the prelude from the
// intents, then namespaces opened, written and closed on four threads. The
// restore's reader takes the whole stream back, checksums included.
TEST(MuxTest, ConcurrentInputsRoundTripThroughTheRestoreSide) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5;
  MuxRun run;
  intents::Manager mgr;
  std::map<std::string, std::vector<std::string>> sent;
  std::map<std::string, std::string> metadata;
  std::vector<std::vector<std::shared_ptr<MuxIn>>> work(kThreads);
  std::mt19937 rng(17);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kPerThread; ++k) {
      std::string db = "db" + std::to_string(t % 2), coll = "c" + std::to_string(t) + "_" + std::to_string(k);
      auto in = run.Input(db, coll);
      const intents::IntentPtr& intent = run.intents.back();
      auto meta = std::make_shared<MetadataFile>(intent);
      metadata[db + "." + coll] = "{\"indexes\":[{\"name\":\"" + coll + "\"}]}";
      meta->Write(metadata[db + "." + coll]);
      intent->MetadataFile = meta;
      mgr.Put(intent);
      // Empty collections, small ones and ones that need several batches.
      sent[intent->Namespace()];  // also the empty ones
      const bool large = k == 4 && t < 2;
      int n = k == 0 ? 0 : large ? 25 : static_cast<int>(rng() % 200);
      for (int i = 0; i < n; ++i) {
        size_t size = large ? (700u << 10) : 30 + rng() % 2000;
        sent[intent->Namespace()].push_back(SizedDoc(i, size));
      }
      work[static_cast<size_t>(t)].push_back(in);
    }
  }
  auto prelude = NewPrelude(mgr, kThreads, "7.0.1");
  ASSERT_TRUE(prelude.has_value());
  ASSERT_TRUE((*prelude)->Write(*run.mux->Out()).ok());

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (auto& in : work[static_cast<size_t>(t)]) {
        auto intent = in->Intent.lock();
        if (!in->Open().ok()) ++failures;
        for (const std::string& d : sent.at(intent->Namespace())) {
          if (in->Write(d).err) ++failures;
        }
        if (!in->Close().ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures, 0);
  ASSERT_TRUE(run.mux->Finish().ok());

  auto in = std::make_shared<base::StringReader>(run.out->data);
  auto read = std::make_shared<Prelude>();
  ASSERT_TRUE(read->Read(*in).ok());
  EXPECT_EQ(read->Header.ConcurrentCollections, kThreads);
  ASSERT_EQ(read->NamespaceMetadatas.size(), sent.size());
  for (const auto& entry : read->NamespaceMetadatas) {
    EXPECT_EQ(entry->Metadata, metadata[entry->Database + "." + entry->Collection]);
  }
  auto demux = std::make_shared<Demultiplexer>(in, read);
  std::map<std::string, std::shared_ptr<CollectingOut>> outs;
  for (const auto& [ns, docs] : sent) {
    outs[ns] = std::make_shared<CollectingOut>();
    demux->Open(ns, outs[ns]);
  }
  base::Error err = demux->Run();
  ASSERT_TRUE(err.ok()) << err.Text();
  for (const auto& [ns, docs] : sent) {
    SCOPED_TRACE(ns);
    EXPECT_TRUE(outs[ns]->closed);
    EXPECT_TRUE(outs[ns]->docs == docs);
  }

  // Each namespace's blocks: data blocks, never two of them next to each
  // other, and its end block last.
  base::StringReader again(run.out->data);
  ASSERT_TRUE(Prelude().Read(again).ok());
  BlockRecorder rec;
  ASSERT_TRUE(Parser(again).ReadAllBlocks(rec).ok());
  std::map<std::string, int> ended;
  for (size_t i = 0; i < rec.blocks.size(); ++i) {
    const auto& blk = rec.blocks[i];
    EXPECT_EQ(ended[blk.ns], 0) << blk.ns << " has a block after its end";
    if (blk.end) {
      ++ended[blk.ns];
      EXPECT_EQ(blk.docs, 0);
    } else if (i > 0) {
      EXPECT_FALSE(!rec.blocks[i - 1].end && rec.blocks[i - 1].ns == blk.ns) << "adjacent blocks of " << blk.ns;
    }
  }
  EXPECT_EQ(ended.size(), sent.size());
}

}  // namespace
}  // namespace common::archive
