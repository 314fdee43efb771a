#include "common/progress/bar.h"

#include <gtest/gtest.h>

#include "common/progress/testing_writer.h"

namespace common::progress {
namespace {

using namespace std::chrono_literals;

TEST(DrawBarTest, Cases) {
  struct Case {
    int length;
    double fraction;
    int hashes;  // -1: the empty text
  };
  for (const Case& k : std::initializer_list<Case>{
           {24, 0.5, 12},
           {24, 0.25, 6},
           {24, 0.0, 0},
           {24, 1.0, 24},
           {24, 1.5, 24},  // more done than the total: a full bar
           {24, -0.5, 0},  // never fewer than none
           {10, 0.99, 9},  // cut toward zero
           {3, 1.0 / 3.0, 1},
           // 24 x 0.333... is 8 in double arithmetic; kept at extended precision
           // (the x87 unit of a 32-bit build) it falls just below 8.
           {24, 1000.0 / 3000.0, 8},
           {1, 0.5, 0},
           {0, 0.5, -1},
           {-3, 0.5, -1},
       }) {
    std::string want;
    if (k.hashes >= 0) want = "[" + std::string(k.hashes, '#') + std::string(k.length - k.hashes, '.') + "]";
    EXPECT_EQ(drawBar(k.length, k.fraction), want) << k.length << " " << k.fraction;
  }
}

struct LineCase {
  std::string name;
  bool is_bytes;
  int64_t total, done;
  std::string want;
};

void PrintTo(const LineCase& k, std::ostream* os) { *os << k.want; }

class StandaloneLineTest : public ::testing::TestWithParam<LineCase> {};

// Every draw of a standalone bar, ticks and the final one, is one write of
// the same line while the counts stay put.
TEST_P(StandaloneLineTest, WritesItsLine) {
  const LineCase& k = GetParam();
  auto out = std::make_shared<LineRecorder>();
  auto counts = CreateCountProgressor(k.total);
  counts->Set(k.done);
  Bar bar;
  bar.Name = k.name;
  bar.BarLength = 24;
  bar.IsBytes = k.is_bytes;
  bar.Watching = counts;
  bar.Writer = out;
  bar.WaitTime = 1ms;
  ASSERT_TRUE(bar.Start().ok());
  ASSERT_TRUE(out->WaitUntil([](const auto& lines) { return lines.size() >= 2; }));
  bar.Stop();
  for (const std::string& line : out->Lines()) EXPECT_EQ(line, k.want);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StandaloneLineTest,
    ::testing::Values(LineCase{"oplog", false, 1000, 250, "[######..................] oplog\t250/1000 (25.0%)"},
                      LineCase{"db.c", true, 3145728, 1572864,
                               "[############............] db.c\t1.50MB/3.00MB (50.0%)"},
                      LineCase{"db.c", false, 0, 250, "db.c\t250"}, LineCase{"db.c", true, 0, 2048, "db.c\t2.00KB"},
                      LineCase{"x", false, 10, 15, "[########################] x\t15/10 (150.0%)"},
                      LineCase{"x", false, 3, 0, "[........................] x\t0/3 (0.0%)"}));

TEST(BarTest, StoppedBeforeItsFirstTickWritesNothing) {
  auto out = std::make_shared<LineRecorder>();
  Bar bar;
  bar.Name = "oplog";
  bar.Watching = CreateCountProgressor(10);
  bar.Writer = out;
  bar.WaitTime = std::chrono::hours(1);  // Stop must not wait for the tick
  ASSERT_TRUE(bar.Start().ok());
  bar.Stop();
  EXPECT_TRUE(out->Lines().empty());
  bar.Stop();  // a second Stop does nothing
}

TEST(BarTest, StopDrawsAFinalLineAfterATick) {
  auto out = std::make_shared<LineRecorder>();
  auto counts = CreateCountProgressor(1000);
  Bar bar;
  bar.Name = "oplog";
  bar.BarLength = 4;
  bar.Watching = counts;
  bar.Writer = out;
  bar.WaitTime = 50ms;
  ASSERT_TRUE(bar.Start().ok());
  ASSERT_TRUE(out->WaitUntil([](const auto& lines) { return !lines.empty(); }));
  // The next tick is far off, so the line with the new count comes from the
  // final draw that Stop waits for.
  counts->Set(750);
  bar.Stop();
  std::vector<std::string> lines = out->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "[....] oplog\t0/1000 (0.0%)");
  EXPECT_EQ(lines.back(), "[###.] oplog\t750/1000 (75.0%)");
}

TEST(BarTest, ZeroWaitTimeMeansThreeSeconds) {
  auto out = std::make_shared<LineRecorder>();
  Bar bar;
  bar.Name = "oplog";
  bar.Watching = CreateCountProgressor(10);
  bar.Writer = out;
  ASSERT_TRUE(bar.Start().ok());
  // A zero interval must not turn into a busy loop of draws.
  std::this_thread::sleep_for(20ms);
  bar.Stop();
  EXPECT_TRUE(out->Lines().empty());
}

TEST(BarTest, DestroyingARunningBarStopsIt) {
  auto out = std::make_shared<LineRecorder>();
  {
    Bar bar;
    bar.Name = "oplog";
    bar.Watching = CreateCountProgressor(10);
    bar.Writer = out;
    bar.WaitTime = 1ms;
    ASSERT_TRUE(bar.Start().ok());
    ASSERT_TRUE(out->WaitUntil([](const auto& lines) { return !lines.empty(); }));
  }
  size_t written = out->Lines().size();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(out->Lines().size(), written);
}

TEST(CountProgressorTest, IncAndSet) {
  auto p = CreateCountProgressor(40);
  EXPECT_EQ(p->Progress(), (std::pair<int64_t, int64_t>{40, 0}));
  p->Inc(5);
  p->Inc(int64_t{1} << 40);
  EXPECT_EQ(p->Progress(), (std::pair<int64_t, int64_t>{40, (int64_t{1} << 40) + 5}));
  p->Set(7);
  EXPECT_EQ(p->Progress(), (std::pair<int64_t, int64_t>{40, 7}));
}

TEST(BarDeathTest, ContractViolationsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto out = std::make_shared<LineRecorder>();
  {
    Bar bar;
    bar.Writer = out;
    EXPECT_EXIT(base::IgnoreError(bar.Start(), "aborts"), ::testing::ExitedWithCode(2),
                "^Cannot use a Bar with a nil Watching\n$");
  }
  {
    Bar bar;
    bar.Watching = CreateCountProgressor(1);
    EXPECT_EXIT(base::IgnoreError(bar.Start(), "aborts"), ::testing::ExitedWithCode(2),
                "^Cannot use a Bar with an unset Writer\n$");
  }
  {
    Bar bar;
    bar.Watching = CreateCountProgressor(1);
    bar.Writer = out;
    bar.WaitTime = std::chrono::hours(1);
    ASSERT_TRUE(bar.Start().ok());
    bar.Stop();
    EXPECT_EXIT(base::IgnoreError(bar.Start(), "aborts"), ::testing::ExitedWithCode(2),
                "^Cannot start a Bar more than once\n$");
  }
}

}  // namespace
}  // namespace common::progress
