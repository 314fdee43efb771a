/*
 * Runs a Manager against a LineRecorder and compares the recorded lines with the exact text
 * expected. The tests wait for enough lines rather than for a length of time. Those that check
 * everything a running display wrote destroy the Manager first, because Stop alone does not wait
 * for the thread. Short intervals make passes plentiful; an hour keeps the render thread from
 * drawing at all.
 */
#include "common/progress/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "common/progress/testing_writer.h"

namespace common::progress {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Bar> MakeBar(std::string name, int64_t total, int64_t done, int length = 24) {
  auto bar = std::make_shared<Bar>();
  bar->Name = std::move(name);
  bar->BarLength = length;
  auto counts = CreateCountProgressor(total);
  counts->Set(done);
  bar->Watching = counts;
  return bar;
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// 5/10 of 24 cells gives 12 marks and 1000/3000 gives 8. The name column is as wide as db.bigger,
// 9 characters, so db.a gets 5 blanks of fill on top of the 2 between cells.
TEST(ProgressManagerTest, TwoBarsMakeOneGridPerPass) {
  auto out = std::make_shared<LineRecorder>();
  {
    Manager m(out, 1ms);
    m.Attach(MakeBar("db.a", 10, 5));
    m.Attach(MakeBar("db.bigger", 3000, 1000));
    ASSERT_TRUE(m.Start().ok());
    // The predicate runs while the recorder's mutex is held, so it must use the lines passed to
    // it; calling out->Lines() there would lock the same mutex twice.
    ASSERT_TRUE(out->WaitUntil([](const auto& lines) { return Count(lines, "") >= 2; }));
    m.Stop();
  }  // joined here, so every pass is complete
  const std::vector<std::string> pass = {
      "[############............]       db.a       5/10  (50.0%)",
      "[########................]  db.bigger  1000/3000  (33.3%)",
      "",
  };
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size() % pass.size(), 0u);
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i], pass[i % pass.size()]) << i;
}

// 1572864 of 3145728 bytes is 1.5 of 3 MB, half the total, hence 5 of 10 cells.
TEST(ProgressManagerTest, OneBarIsOneLineWithoutSeparator) {
  auto out = std::make_shared<LineRecorder>();
  {
    Manager m(out, 1ms);
    auto bytes = MakeBar("db.c", 3145728, 1572864, 10);
    bytes->IsBytes = true;
    m.Attach(bytes);
    ASSERT_TRUE(m.Start().ok());
    ASSERT_TRUE(out->WaitUntil([](const auto& lines) { return lines.size() >= 3; }));
  }
  for (const std::string& line : out->Lines()) EXPECT_EQ(line, "[#####.....]  db.c  1.50MB/3.00MB  (50.0%)");
}

// A total of 0 leaves no ratio to show, so the bar, the total and the percentage are all expected
// to be absent.
TEST(ProgressManagerTest, BarWithoutTotalShowsNameAndCount) {
  auto out = std::make_shared<LineRecorder>();
  {
    Manager m(out, 1ms);
    m.Attach(MakeBar("db.c", 0, 42));
    ASSERT_TRUE(m.Start().ok());
    ASSERT_TRUE(out->WaitUntil([](const auto& lines) { return !lines.empty(); }));
  }
  for (const std::string& line : out->Lines()) EXPECT_EQ(line, "db.c  42");
}

TEST(ProgressManagerTest, DetachOfABarNeverDrawnWritesNothing) {
  auto out = std::make_shared<LineRecorder>();
  // With an hour between passes the render thread has drawn nothing when the bar is detached,
  // which is the case under test.
  Manager m(out, std::chrono::hours(1));
  ASSERT_TRUE(m.Start().ok());
  auto bar = MakeBar("db.a", 10, 10);
  m.Attach(bar);
  m.Detach(bar);
  m.Stop();
  EXPECT_TRUE(out->Lines().empty());
}

TEST(ProgressManagerTest, DetachWritesTheLastRowAndRemovesTheBar) {
  auto out = std::make_shared<LineRecorder>();
  {
    Manager m(out, 50ms);
    auto a = MakeBar("db.a", 10, 1, 4);
    m.Attach(a);
    m.Attach(MakeBar("db.bigger", 3000, 1000, 4));
    ASSERT_TRUE(m.Start().ok());
    // Detach owes a last row only to a bar that was drawn, so db.a's first row must be out before
    // it is removed.
    ASSERT_TRUE(out->WaitUntil([](const auto& lines) { return !lines.empty(); }));
    // The next pass is far off, so the row with the new count is Detach's.
    std::static_pointer_cast<countProgressor>(a->Watching)->Set(10);
    m.Detach(a);
    EXPECT_EQ(out->Lines().back(), "[####]  db.a  10/10  (100.0%)");  // a grid of its own
    // Lines from this index on come after db.a was removed. One bar is left, so two more lines are
    // two passes, and no empty line may appear among them.
    size_t detached_at = out->Lines().size();
    ASSERT_TRUE(out->WaitUntil([&](const auto& lines) { return lines.size() >= detached_at + 2; }));
    std::vector<std::string> lines = out->Lines();
    for (size_t i = detached_at; i < lines.size(); i++) {
      EXPECT_EQ(lines[i], "[#...]  db.bigger  1000/3000  (33.3%)") << i;
    }
  }
}

TEST(ProgressManagerTest, StopReturnsAtOnceAndDestructionJoins) {
  auto out = std::make_shared<LineRecorder>();
  auto m = std::make_unique<Manager>(out, std::chrono::hours(1));
  m->Attach(MakeBar("db.a", 10, 5));
  ASSERT_TRUE(m->Start().ok());
  ASSERT_TRUE(m->Start().ok());  // started once; no second thread
  m->Stop();
  // If Stop failed to wake the thread, the join in the destructor would wait out the hour.
  m.reset();
  EXPECT_TRUE(out->Lines().empty());  // no final draw
}

// Workers attach, advance and detach bars while the render thread draws them.
TEST(ProgressManagerTest, WorkersAttachAndDetachWhileDrawing) {
  auto out = std::make_shared<LineRecorder>();
  {
    Manager m(out, 1ms);
    ASSERT_TRUE(m.Start().ok());
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; w++) {
      // m may be captured by reference because the workers are joined before it is destroyed; w is
      // copied because the loop goes on changing it.
      workers.emplace_back([&m, w] {
        for (int round = 0; round < 15; round++) {
          auto counts = CreateCountProgressor(200);
          auto bar = std::make_shared<Bar>();
          // Names must differ across workers and rounds, since Attach aborts on a name still
          // attached.
          bar->Name = "w" + std::to_string(w) + "-" + std::to_string(round);
          bar->BarLength = 8;
          bar->Watching = counts;
          m.Attach(bar);
          for (int i = 0; i < 200; i++) {
            counts->Inc(1);
            if (i % 50 == 0) std::this_thread::sleep_for(100us);
          }
          m.Detach(bar);
        }
      });
    }
    for (auto& t : workers) t.join();
    m.Stop();
  }
  // Rows never interleave: each line is empty or exactly one bar's row.
  const std::regex row(R"(\[[#.]{8}\]  +w\d-\d+  +\d+/200  +\( *\d+\.\d%\))");
  for (const std::string& line : out->Lines()) {
    if (!line.empty()) {
      EXPECT_TRUE(std::regex_match(line, row)) << line;
    }
  }
}

TEST(ProgressManagerDeathTest, ContractViolationsAbort) {
  // This style runs each death statement in a freshly executed copy of the test program, which
  // suits a test that starts a render thread on the way.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto out = std::make_shared<LineRecorder>();
  Manager m(out, std::chrono::hours(1));
  m.Attach(MakeBar("db.a", 1, 0));

  // An abort is a message and exit status 2, not a signal. It happens in the child process, so m
  // is unchanged and serves the next case too.
  EXPECT_EXIT(m.Attach(MakeBar("", 1, 0)), ::testing::ExitedWithCode(2),
              "^cannot attach a nameless bar to a progress bar manager\n$");
  EXPECT_EXIT(m.Attach(nullptr), ::testing::ExitedWithCode(2),
              "^cannot attach a nameless bar to a progress bar manager\n$");
  auto unwatched = MakeBar("db.b", 1, 0);
  unwatched->Watching = nullptr;
  EXPECT_EXIT(m.Attach(unwatched), ::testing::ExitedWithCode(2), "^Cannot use a Bar with a nil Watching\n$");
  auto started = MakeBar("db.c", 1, 0);
  started->Writer = out;
  started->WaitTime = std::chrono::hours(1);
  ASSERT_TRUE(started->Start().ok());
  started->Stop();
  EXPECT_EXIT(m.Attach(started), ::testing::ExitedWithCode(2), "^Cannot start a Bar more than once\n$");
  EXPECT_EXIT(m.Attach(MakeBar("db.a", 5, 5)), ::testing::ExitedWithCode(2),
              "^progress bar with name 'db.a' already exists in manager\n$");
  EXPECT_EXIT(m.Detach(MakeBar("", 1, 0)), ::testing::ExitedWithCode(2),
              "^cannot detach a nameless bar from a progress bar manager\n$");
  // A null writer passes the constructor; Start is what refuses it.
  Manager unset(nullptr);
  EXPECT_EXIT(base::IgnoreError(unset.Start(), "aborts"), ::testing::ExitedWithCode(2),
              "^Cannot use a progress.Manager with an unset Writer\n$");
}

}  // namespace
}  // namespace common::progress
