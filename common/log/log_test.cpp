/*
 * Tests the logger through writers held in memory: which levels pass, how a line and its time
 * stamp look, and that lines from several threads do not mix. The handoff tests block the logger
 * with a writer that waits for a signal, then check that Post returns in time and that its lines
 * appear in order afterwards. Expected texts leave out the time stamp unless the stamp itself is
 * under test.
 */
#include "common/log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace common::log {
namespace {

struct FixedLevel : VerbosityLevel {
  FixedLevel(bool q, int l) : quiet(q), level(l) {}
  bool IsQuiet() const override { return quiet; }
  int Level() const override { return level; }
  bool quiet;
  int level;
};

// getline drops the newline, so the one that ends the last line adds no empty entry.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Cuts at the first tab, which ends the time stamp; later tabs would belong to the message.
std::string MessageOf(const std::string& line) { return line.substr(line.find('\t') + 1); }

TEST(LoggerTest, WritesOnlyLevelsUpToVerbosity) {
  struct Case {
    FixedLevel level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {FixedLevel(false, 2), {"m0", "m1", "m2"}},
      {FixedLevel(false, 0), {"m0"}},
      {FixedLevel(true, 3), {}},    // quiet hides everything, level 0 included
      {FixedLevel(false, -1), {}},  // a negative verbosity hides like quiet
  };
  for (const auto& c : cases) {
    base::StringWriter out;
    ToolLogger logger(&c.level);
    logger.SetWriter(&out);
    for (int lvl = 0; lvl <= 3; ++lvl) logger.Logf(lvl, "m%v", lvl);
    std::vector<std::string> got;
    for (const auto& line : Lines(out.str())) got.push_back(MessageOf(line));
    EXPECT_EQ(got, c.want);
  }
}

TEST(LoggerTest, NoLevelMeansVerbosityZero) {
  ToolLogger logger(nullptr);
  EXPECT_EQ(logger.Verbosity(), 0);
}

TEST(LoggerTest, LogWritesTextUnformattedAndEmptyMessagesGiveALine) {
  base::StringWriter out;
  ToolLogger logger;
  logger.SetWriter(&out);
  // Log takes no arguments to format, so percent signs must come through untouched.
  logger.Log(0, "100% done %v");
  logger.Log(0, "");
  toolLogWriter w = logger.Writer(0);
  base::IoResult r = w.Write("");
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  auto lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(MessageOf(lines[0]), "100% done %v");
  EXPECT_EQ(lines[1].back(), '\t');
  EXPECT_EQ(lines[2].back(), '\t');
}

TEST(LoggerTest, WriterReportsFullLengthEvenWhenFiltered) {
  base::StringWriter out;
  ToolLogger logger;
  logger.SetWriter(&out);
  toolLogWriter w = logger.Writer(3);
  EXPECT_EQ(w.Write("row").n, 3u);
  EXPECT_EQ(out.str(), "");
}

// The first value has 123456789 ns and must show .123; 5000000 ns checks that milliseconds are
// padded to 005. The offset of -19800 seconds covers the sign together with a half hour.
TEST(LoggerTest, TimeLayout) {
  platform::LocalTime t{2017, 3, 5, 14, 7, 9, 123456789, 3600};
  EXPECT_EQ(FormatLogTime(t), "2017-03-05T14:07:09.123+0100");
  t.utc_offset_seconds = 0;
  t.nanosecond = 5000000;
  EXPECT_EQ(FormatLogTime(t), "2017-03-05T14:07:09.005+0000");
  t.utc_offset_seconds = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(FormatLogTime(t), "2017-03-05T14:07:09.005-0530");
}

#ifndef _WIN32  // the zone comes from TZ here; Windows takes it from the system settings
TEST(LoggerTest, LocalTimeFollowsTheZone) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  const std::regex layout(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})");
  struct Case {
    const char* tz;
    const char* want;  // 2017-03-05T13:07:09Z in that zone
  };
  // POSIX zone strings count the offset westwards, so CET-1 is one hour ahead of UTC and NST3:30
  // is three and a half hours behind.
  for (auto c : {Case{"UTC0", "2017-03-05T13:07:09.000+0000"}, Case{"CET-1", "2017-03-05T14:07:09.000+0100"},
                 Case{"NST3:30", "2017-03-05T09:37:09.000-0330"}}) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(FormatLogTime(platform::ToLocal({1488719229, 0})), c.want);
    EXPECT_TRUE(std::regex_match(FormatLogTime(platform::ToLocal(platform::Now())), layout));
  }
  // The zone belongs to the whole process, so it is put back for the tests that follow.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}
#endif

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  base::StringWriter out;
  ToolLogger logger;
  logger.SetWriter(&out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread repeats its own letter 50 times, so a piece of another thread's line would
      // show up as a wrong letter.
      for (int i = 0; i < 200; ++i) logger.Logf(0, "thread %v line %v %v", t, i, std::string(50, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 1600u);
  // \2{49} asks for the captured letter 49 more times, 50 in all; the loop then matches the letter
  // to the thread number.
  const std::regex whole(R"([^\t]+\tthread (\d) line \d+ ([a-h])\2{49})");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
  }
}

// A writer that takes nothing until opened, as a standard error nobody reads.
class GateWriter : public base::Writer {
 public:
  base::IoResult Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    // Counted before blocking, which tells WaitForAWriter that a writer has arrived. When the
    // logger calls this, it holds its own mutex throughout the wait.
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    text_.append(data);
    return {data.size(), {}};
  }
  void WaitForAWriter() {
    std::unique_lock lock(mu_);
    // waiting_ never goes down, so this also returns when the writer arrived before the call.
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
  std::string text_;
};

// The handoff never keeps its caller longer than asked while the logger is
// held by a writer that takes nothing, and the lines it took are written in
// order once the writer moves.
TEST(HandoffTest, NeverWaitsForAHeldLogAndWritesItsLinesLater) {
  // The handoff's thread lives until the process ends: so do these.
  static GateWriter gate;
  static ToolLogger logger;
  logger.SetWriter(&gate);
  static Handoff handoff(logger);
  ASSERT_FALSE(handoff.Start());
  std::thread holder([] { logger.Log(0, "held"); });
  // Without this wait, "first" could reach the logger before "held" and change the expected order.
  gate.WaitForAWriter();

  auto start = std::chrono::steady_clock::now();
  // False means only that the time ran out; the line has been taken and must appear later.
  EXPECT_FALSE(handoff.Post(0, "first", std::chrono::milliseconds(50)));
  EXPECT_FALSE(handoff.Post(0, "second", std::chrono::milliseconds(50)));
  // The two waits add up to about 100 ms; the wide limit allows for a slow machine and still
  // catches a Post that blocks.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  gate.Open();
  holder.join();
  // Lines are written in order, so once this returns true the earlier two are in the text as well.
  // The long wait is only an upper limit.
  EXPECT_TRUE(handoff.Post(0, "third", std::chrono::seconds(60)));
  std::vector<std::string> messages;
  for (const auto& line : Lines(gate.Text())) messages.push_back(MessageOf(line));
  EXPECT_EQ(messages, (std::vector<std::string>{"held", "first", "second", "third"}));
}

// Before it is started, the handoff writes its lines itself.
TEST(HandoffTest, WritesItselfUntilStarted) {
  base::StringWriter out;
  ToolLogger logger;
  logger.SetWriter(&out);
  Handoff handoff(logger);
  // True despite a wait of zero, because the line is written within the call.
  EXPECT_TRUE(handoff.Post(0, "at once", std::chrono::milliseconds(0)));
  EXPECT_EQ(MessageOf(Lines(out.str()).at(0)), "at once");
}

TEST(LoggerDeathTest, NegativeMinimumLevelAborts) {
  // This style runs the test program anew for the child process, which avoids continuing from a
  // fork while other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The level is checked before it is compared with the verbosity, so a negative one ends the
  // process whatever the verbosity is.
  EXPECT_EXIT(Log(-1, "x"), testing::ExitedWithCode(2), "cannot set a minimum log verbosity that is less than 0");
}

}  // namespace
}  // namespace common::log
