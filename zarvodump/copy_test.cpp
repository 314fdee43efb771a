// The copy pipeline against an in-process stand-in server: every document
// once and whole, a writer that fails, and a stop before and during the copy.
// The reader thread must be joined on every way out (the sanitizers see a
// reader that outlives its cursor).
#include <gtest/gtest.h>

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
    writes.emplace_back(data);
    if (stopAfter >= 0 && static_cast<int>(writes.size()) == stopAfter) stop->Notify();
    return {data.size(), {}};
  }
  std::vector<std::string> writes;
  int failFrom = -1;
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

}  // namespace
}  // namespace zarvodump
