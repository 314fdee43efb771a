// The copy pipeline against an in-process stand-in server: every document
// once and whole, a writer that fails, a stop before and during the copy, and
// a failed read while the writer waits on its output. The reader thread must
// be joined on every way out (the sanitizers see a reader that outlives its
// cursor).
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "base/out_of_memory.h"
#include "common/util/util.h"
#include "platform/bson/codec.h"
#include "testserver/test_client.h"
#include "zarvodump/copy.h"

namespace zarvodump {
namespace {

// Records each write; fails every write from the given one on, and may
// notify a stop after a number of writes.
class recordingWriter : public base::Writer {
 public:
  base::IoResult Write(std::string_view data) override {
    if (failFrom >= 0 && static_cast<int>(writes.size()) >= failFrom) return {0, base::NewError("write failed")};
    if (allocationFailsAt == static_cast<int>(writes.size())) throw std::bad_alloc();
    writes.emplace_back(data);
    if (stopAfter >= 0 && static_cast<int>(writes.size()) == stopAfter) stop->Notify();
    return {data.size(), {}};
  }
  std::vector<std::string> writes;
  int failFrom = -1;
  int allocationFailsAt = -1;  // that write runs out of memory
  int stopAfter = -1;
  notifier* stop = nullptr;
};

class CopyPipeline : public ::testing::Test {
 protected:
  static constexpr int kDocs = 3000;  // about 3 MiB: several hand-over batches
  void SetUp() override {
    driver::DialInfo info;
    info.addrs = {"127.0.0.1:" + std::to_string(server_.port)};
    info.direct = true;
    auto s = driver::Dial(info);
    ASSERT_TRUE(s) << s.error().Text();
    session_.emplace(std::move(*s));
    auto bulk = session_->C("d", "c").NewBulk();
    for (int i = 0; i < kDocs; ++i) {
      bulk.Insert(*bson::Marshal(bson::D{{"_id", i}, {"pad", std::string(1000, 'p')}}));
    }
    ASSERT_FALSE(bulk.Run());
  }
  copyResult Copy(recordingWriter& out, notifier& stop, int64_t* counted = nullptr) {
    driver::Cursor cursor = session_->C("d", "c").Find().Iter();
    common::progress::countProgressor counter(kDocs);
    copyResult r = dumpIterToWriter(cursor, out, counter, stop, "d.c");
    if (counted) *counted = counter.Progress().second;
    return r;
  }
  static int32_t IdOf(const std::string& raw) {
    auto d = bson::UnmarshalD(raw);
    EXPECT_TRUE(d);
    return d ? *d->at(0).value.Get<int32_t>() : -1;
  }

  testserver::testing::InProcess server_;
  std::optional<driver::Session> session_;
};

TEST_F(CopyPipeline, EveryDocumentOnceWholeAndInOrder) {
  recordingWriter out;
  notifier stop;
  int64_t counted = 0;
  copyResult r = Copy(out, stop, &counted);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.written, kDocs);
  EXPECT_EQ(counted, kDocs);
  ASSERT_EQ(out.writes.size(), static_cast<size_t>(kDocs));  // one write per document
  for (int i = 0; i < kDocs; ++i) ASSERT_EQ(IdOf(out.writes[i]), i);
}

TEST_F(CopyPipeline, AFailedWriteEndsTheCopyWithItsError) {
  for (int failFrom : {0, 1, 1500}) {
    recordingWriter out;
    out.failFrom = failFrom;
    notifier stop;
    copyResult r = Copy(out, stop);
    EXPECT_EQ(r.err.Text(), "error writing to file: write failed") << failFrom;
    EXPECT_EQ(r.written, failFrom);
  }
}

// An allocation that fails on the writer's side unwinds the copy: its reader
// is stopped and joined first (a running thread unwound ends the process), and
// the routine turns the failure into the copy's error.
TEST_F(CopyPipeline, AnAllocationThatFailsInTheWriterStopsTheReaderFirst) {
  for (int at : {0, 1500}) {
    recordingWriter out;
    out.allocationFailsAt = at;
    notifier stop;
    base::Error err = base::OutOfMemoryAsError([&] { return Copy(out, stop).err; });
    EXPECT_TRUE(err.SameAs(base::ErrOutOfMemory())) << at << ": " << err.Text();
    EXPECT_EQ(out.writes.size(), static_cast<size_t>(at));
  }
}

TEST_F(CopyPipeline, AStopEndsTheCopyAfterWholeDocumentsWithTheTerminationError) {
  {
    recordingWriter out;
    notifier stop;
    stop.Notify();
    copyResult r = Copy(out, stop);
    EXPECT_TRUE(base::Is(r.err, common::util::ErrTerminated())) << r.err.Text();
    EXPECT_EQ(r.written, 0);
  }
  {
    recordingWriter out;
    notifier stop;
    out.stop = &stop;
    out.stopAfter = 10;
    copyResult r = Copy(out, stop);
    EXPECT_TRUE(base::Is(r.err, common::util::ErrTerminated())) << r.err.Text();
    EXPECT_GE(r.written, 10);
    EXPECT_LT(r.written, kDocs);
    EXPECT_EQ(out.writes.size(), static_cast<size_t>(r.written));
    for (size_t i = 0; i < out.writes.size(); ++i) ASSERT_EQ(IdOf(out.writes[i]), static_cast<int32_t>(i));
  }
}

// An output that takes nothing until the test lets it (a pipe nobody reads).
class heldWriter : public base::Writer {
 public:
  base::IoResult Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    writing_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return {data.size(), {}};
  }
  void WaitUntilWriting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writing_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;
  bool released_ = false;
};

// A copy whose writer waits on an output that takes nothing cannot report its
// reader's failure: the shutdown signal shows it to the run once the write has
// lasted the grace, and no longer once the copy has ended.
TEST(CopyShownToTheRun, AFailedReadWhoseWriterWaitsOnItsOutput) {
  testserver::testing::InProcess server(testserver::Options{.test_commands = true});
  driver::DialInfo info;
  info.addrs = {"127.0.0.1:" + std::to_string(server.port)};
  info.direct = true;
  auto session = driver::Dial(info);
  ASSERT_TRUE(session) << session.error().Text();
  auto bulk = session->C("d", "c").NewBulk();
  for (int i = 0; i < 300; ++i) bulk.Insert(*bson::Marshal(bson::D{{"_id", i}}));  // more than a first batch
  ASSERT_FALSE(bulk.Run());
  auto hook = session->Run(
      "admin",
      bson::D{{"setTestFault", "hook"}, {"command", "getMore"}, {"ns", "d.c"}, {"errmsg", "injected failure"}});
  ASSERT_TRUE(hook) << hook.error().Text();

  notifier stop;
  heldWriter out;
  copyResult r;
  std::thread copy([&] {
    driver::Cursor cursor = session->C("d", "c").Find().Iter();
    common::progress::countProgressor counter(300);
    r = dumpIterToWriter(cursor, out, counter, stop, "d.c");
  });
  // The writer has nothing to write before the read fails: the first batch
  // is less than the reader hands over at once.
  out.WaitUntilWriting();
  EXPECT_TRUE(stop.CopyStalled(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(stop.CopyStalled(std::chrono::hours(1)));
  EXPECT_FALSE(stop.StalledFailure(std::chrono::hours(1)));
  base::Error shown = stop.StalledFailure(std::chrono::nanoseconds(0));
  EXPECT_TRUE(shown.Text().starts_with("error reading collection: ")) << shown.Text();
  EXPECT_FALSE(stop.Notified()) << "showing the failure is not the stop";

  out.Release();
  copy.join();
  EXPECT_EQ(r.err.Text(), shown.Text());
  EXPECT_EQ(r.written, 101);
  EXPECT_FALSE(stop.CopyStalled(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(stop.StalledFailure(std::chrono::nanoseconds(0)));
}

// Copies that write into a shared output (the archive's multiplexer) wait
// their turn there: such a copy is stalled only while that output has taken
// nothing for the grace, however long its own write has lasted.
TEST(CopyShownToTheRun, ACopyIntoASharedOutputStallsOnlyWithThatOutput) {
  notifier stop;
  std::atomic<bool> sharedStalled{false};
  stop.ShareOutput([&](std::chrono::steady_clock::duration) { return sharedStalled.load(); });
  notifier::Copy copy(stop);
  copy.Failed(base::NewError("boom"));
  EXPECT_FALSE(stop.CopyStalled(std::chrono::nanoseconds(0))) << "not in a write";
  copy.BeginWrite();
  EXPECT_FALSE(copy.Stalled(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(stop.CopyStalled(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(stop.StalledFailure(std::chrono::nanoseconds(0)));
  sharedStalled.store(true);
  EXPECT_TRUE(stop.CopyStalled(std::chrono::nanoseconds(0)));
  EXPECT_EQ(stop.StalledFailure(std::chrono::nanoseconds(0)).Text(), "boom");
  copy.EndWrite();
  EXPECT_FALSE(stop.CopyStalled(std::chrono::nanoseconds(0))) << "out of the write";
}

}  // namespace
}  // namespace zarvodump
