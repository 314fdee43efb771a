/*
 * Checks the path from text and node type to driver settings through BuildWriteConcern alone, so
 * parsing and the standalone rule are tested together. One table lists accepted texts with the
 * settings they give, a second lists refused texts with the exact error. The last test routes the
 * global logger into a string and looks for the messages of each outcome.
 */
#include "common/db/write_concern.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/io.h"
#include "common/log/log.h"

namespace common::db {
namespace {

// The expected driver fields, with defaults for what a row leaves out: Settings{2} means w 2, no
// mode, no time-out, no fsync and no journal.
struct Settings {
  Settings(int w_value, std::string mode_value = "", int wtimeout_value = 0, bool fsync_value = false,
           bool j_value = false)
      : w(w_value), mode(std::move(mode_value)), wtimeout(wtimeout_value), fsync(fsync_value), j(j_value) {}
  int w;
  std::string mode;
  int wtimeout;
  bool fsync;
  bool j;
};

struct Case {
  std::string text;
  std::string node;
  std::optional<Settings> want;  // nullopt: unacknowledged
};

TEST(BuildWriteConcern, TextsAndNodeTypes) {
  // Some rows pin conversions that are easy to break: the text 'false' counts as true for j, 2.9
  // is cut to 2, and 2147483648, one above the largest int32_t, turns into a mode name.
  const Case cases[] = {
      {"majority", "replset", Settings{0, "majority"}},
      {"0", "replset", std::nullopt},
      {"2", "replset", Settings{2}},
      {"+3", "replset", Settings{3}},
      {"{w: 0, j: true}", "replset", Settings{0, "", 0, false, true}},
      {"{w: 0, fsync: true}", "replset", std::nullopt},
      {"{w: 0, wtimeout: 500}", "replset", std::nullopt},
      {"{}", "replset", std::nullopt},
      {"null", "replset", std::nullopt},
      {"{w: 'majority', wtimeout: 500}", "replset", Settings{0, "majority", 500}},
      {"{w: \"2\"}", "replset", Settings{0, "2"}},
      {"{w: 2.9}", "replset", Settings{2}},
      {"{w: NumberLong(4)}", "replset", Settings{4}},
      {"{w: 3, wtimeout: 500, fsync: true, j: true}", "replset", Settings{3, "", 500, true, true}},
      {"{w: 1, j: 'false'}", "replset", Settings{1, "", 0, false, true}},
      {"{w: 1, j: 0}", "replset", Settings{1}},
      {"{w: 1, unknown: ObjectId('x')}", "replset", Settings{1}},
      // A document the reader refuses falls back to a mode name: the whole text.
      {"{w:1, j:12x3}", "replset", Settings{0, "{w:1, j:12x3}"}},
      {"2147483648", "replset", Settings{0, "2147483648"}},
      {"tagged set", "zarvos", Settings{0, "tagged set"}},
      // A standalone server acknowledges with w 1 and no mode, keeping the rest.
      {"majority", "standalone", Settings{1}},
      {"{w: 'majority', wtimeout: 7, fsync: true, j: true}", "standalone", Settings{1, "", 7, true, true}},
      {"0", "standalone", std::nullopt},
      {"{w: 0, fsync: true}", "standalone", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " on " + c.node);
    auto got = BuildWriteConcern(c.text, c.node);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    // Both optionals are known to agree here, so an empty want also means an empty result, which
    // must not be dereferenced below.
    if (!c.want) continue;
    const driver::Safe& s = **got;
    EXPECT_EQ(s.w, c.want->w);
    EXPECT_EQ(s.wmode, c.want->mode);
    EXPECT_EQ(s.wtimeout, c.want->wtimeout);
    EXPECT_EQ(s.fsync, c.want->fsync);
    EXPECT_EQ(s.j, c.want->j);
  }
}

TEST(BuildWriteConcern, RefusedValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"-1", "invalid 'w' argument: -1"},
      {"{w: -2}", "invalid 'w' argument: -2"},
      {"{w: true}", "invalid 'w' argument: true"},
      {"{wtimeout: 'x'}", "invalid 'wtimeout' argument: x"},
      // wtimeout is looked at before w.
      {"{w: -1, wtimeout: false}", "invalid 'wtimeout' argument: false"},
  };
  for (const auto& [text, want] : cases) {
    // Refusal happens before the node type is looked at, so both node types must give the same
    // error. A standalone server does not hide a bad w by replacing it with 1.
    for (std::string node : {"replset", "standalone"}) {
      auto got = BuildWriteConcern(text, node);
      ASSERT_FALSE(got.has_value()) << text;
      EXPECT_EQ(got.error().Text(), want) << text;
    }
  }
}

struct FixedLevel : log::VerbosityLevel {
  bool IsQuiet() const override { return false; }
  // The unacknowledged and standalone messages are logged at VerbosityDetail, so the level has to
  // reach that far for them to appear.
  int Level() const override { return log::VerbosityDetail; }
};

TEST(BuildWriteConcern, LogsTheSettings) {
  FixedLevel level;
  base::StringWriter out;
  log::Global().SetVerbosity(&level);
  log::Global().SetWriter(&out);
  // The three calls take the three logging branches: a mode name, a number replaced on a
  // standalone server, and an unacknowledged setting.
  ASSERT_TRUE(BuildWriteConcern("majority", "replset").has_value());
  ASSERT_TRUE(BuildWriteConcern("{w: 2, j: true, wtimeout: 9}", "standalone").has_value());
  ASSERT_TRUE(BuildWriteConcern("0", "replset").has_value());
  log::Global().SetWriter(&base::Stderr());
  log::Global().SetVerbosity(nullptr);
  const std::string& text = out.str();
  EXPECT_NE(text.find("using write concern: w='majority', j=false, fsync=false, wtimeout=0"), std::string::npos);
  EXPECT_NE(text.find("standalone server: setting write concern w to 1"), std::string::npos);
  // The 2 asked for is logged as 1 because the standalone rule runs before the settings are
  // logged; j and the time-out of 9 are kept.
  EXPECT_NE(text.find("using write concern: w='1', j=true, fsync=false, wtimeout=9"), std::string::npos);
  EXPECT_NE(text.find("using unacknowledged write concern"), std::string::npos);
}

}  // namespace
}  // namespace common::db
