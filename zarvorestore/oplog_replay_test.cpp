#include <gtest/gtest.h>

#include "zarvorestore/oplog_replay.h"
#include "zarvorestore/testing_commands.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::BSONBytes;
using testing::CommandServer;
using testing::LogCapture;
using testing::TempDir;
using testing::TestRun;

TEST(ParseTimestampFlag, Values) {
  struct Case {
    std::string in;
    uint32_t t, i;
  };
  for (const Case& c : std::vector<Case>{{"5", 5, 0},
                                         {"5:3", 5, 3},
                                         {"5:", 5, 0},
                                         {"0", 0, 0},
                                         {"+7:+2", 7, 2},
                                         // Timestamps are unsigned: seconds after 2038 and large
                                         // increments can be named.
                                         {"4294967295:4294967295", 4294967295u, 4294967295u},
                                         {"2147483648:2147483648", 2147483648u, 2147483648u}}) {
    auto got = ParseTimestampFlag(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, (bson::Timestamp{c.t, c.i})) << c.in;
  }
}

TEST(ParseTimestampFlag, Errors) {
  struct Case {
    std::string in, prefix, detail;
  };
  for (const Case& c : std::vector<Case>{
           {"1:2:3", "too many : characters", ""},
           {"", "error parsing timestamp seconds: ", "invalid syntax"},
           {":4", "error parsing timestamp seconds: ", "invalid syntax"},
           {"x", "error parsing timestamp seconds: ", "invalid syntax"},
           {" 5", "error parsing timestamp seconds: ", "invalid syntax"},
           {"5:x", "error parsing timestamp increment: ", "invalid syntax"},
           // A negative part would put the limit below every entry.
           {"-5", "error parsing timestamp seconds: ", "cannot be negative"},
           {"5:-1", "error parsing timestamp increment: ", "cannot be negative"},
           {"4294967296", "error parsing timestamp seconds: ", "out of range"},
           {"1:99999999999999999999999", "error parsing timestamp increment: ", "out of range"},
       }) {
    auto got = ParseTimestampFlag(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_TRUE(got.error().Text().starts_with(c.prefix)) << c.in << ": " << got.error().Text();
    EXPECT_NE(got.error().Text().find(c.detail), std::string::npos) << c.in << ": " << got.error().Text();
  }
}

TEST(TimestampBeforeLimit, OrdersBySecondsThenIncrementUnsigned) {
  const uint32_t high = 0x80000000u;
  struct Case {
    bson::Timestamp ts, limit;
    bool before;
  };
  for (const Case& c : std::vector<Case>{
           {{99, 7}, {100, 0}, true},
           {{100, 0}, {100, 0}, false},
           {{100, 1}, {100, 0}, false},
           {{1, 0}, {0, 0}, true},                    // no limit
           {{UINT32_MAX, UINT32_MAX}, {0, 0}, true},  // no limit
           {{high + 5, 0}, {100, 0}, false},          // after 2038 is after, not before
           {{100, 0}, {high + 5, 0}, true},
           {{100, high}, {100, high + 1}, true},
           {{100, high + 1}, {100, high}, false},
           {{5, UINT32_MAX}, {6, 0}, true},
       }) {
    EXPECT_EQ(TimestampBeforeLimit(c.ts, c.limit), c.before)
        << c.ts.t << ":" << c.ts.i << " vs " << c.limit.t << ":" << c.limit.i;
  }
}

bson::D Entry(uint32_t t, uint32_t i, std::string op, std::string ns, bson::D o, bson::D extra = {}) {
  bson::D d{{"ts", bson::Timestamp{t, i}}, {"h", int64_t{7}},     {"v", 2},
            {"op", std::move(op)},         {"ns", std::move(ns)}, {"o", std::move(o)}};
  d.insert(d.end(), extra.begin(), extra.end());
  return d;
}

std::vector<std::string> Keys(const bson::D& d) {
  std::vector<std::string> keys;
  for (const auto& e : d) keys.push_back(e.key);
  return keys;
}

TEST(OplogEntryForApply, KeepsTheSevenFieldsAndTheUpsertFlag) {
  const std::vector<std::string> seven = {"ts", "h", "v", "op", "ns", "o", "o2"};
  // An insert: the seven fields, "o2" empty; source-server keys are left out.
  auto insert = OplogEntryForApply(*bson::Marshal(
      Entry(1, 1, "i", "test.a", {{"_id", 1}}, {{"ui", bson::Binary{4, std::string(16, 'u')}}, {"wall", 5}})));
  ASSERT_TRUE(insert) << insert.error().Text();
  EXPECT_EQ(Keys(*insert), seven);
  EXPECT_EQ(*bson::Lookup(*insert, "o2"), bson::Value(bson::D{}));

  // An upserting update keeps "b".
  auto upsert = OplogEntryForApply(*bson::Marshal(
      Entry(1, 2, "u", "test.a", {{"$set", bson::D{{"x", 1}}}}, {{"o2", bson::D{{"_id", 9}}}, {"b", true}})));
  ASSERT_TRUE(upsert) << upsert.error().Text();
  auto withB = seven;
  withB.push_back("b");
  EXPECT_EQ(Keys(*upsert), withB);
  EXPECT_EQ(*bson::Lookup(*upsert, "b"), bson::Value(true));
  EXPECT_EQ(*bson::Lookup(*upsert, "o2"), bson::Value(bson::D{{"_id", 9}}));

  // A damaged entry is refused.
  EXPECT_FALSE(OplogEntryForApply(*bson::Marshal(bson::D{{"ts", "yesterday"}})));
}

// A server that records the entries of each applyOps and answers with `reply`.
struct OplogServer {
  std::shared_ptr<CommandServer> server = std::make_shared<CommandServer>();
  std::vector<bson::D> applied;
  std::function<std::expected<bson::D, base::Error>(const bson::D&)> reply = [](const bson::D&) {
    return bson::D{{"ok", 1.0}};
  };

  void Install() {
    server->handler = [this](CommandServer&, const std::string& db,
                             const bson::D& cmd) -> std::optional<std::expected<bson::D, base::Error>> {
      if (cmd.at(0).key != "applyOps") return std::nullopt;
      EXPECT_EQ(db, "admin");
      const auto& entries = *cmd.at(0).value.Get<bson::A>();
      EXPECT_EQ(entries.size(), 1u);  // one entry per command
      applied.push_back(*entries.at(0).Get<bson::D>());
      return reply(applied.back());
    };
  }
  std::vector<bson::Timestamp> Times() const {
    std::vector<bson::Timestamp> out;
    for (const auto& e : applied) out.push_back(*bson::Lookup(e, "ts")->Get<bson::Timestamp>());
    return out;
  }
};

std::vector<bson::D> SampleOplog() {
  return {
      Entry(1, 1, "i", "test.a", {{"_id", 1}}),
      Entry(1, 2, "n", "", {{"msg", "periodic noop"}}),
      Entry(1, 3, "u", "test.a", {{"$set", bson::D{{"x", 1}}}}, {{"o2", bson::D{{"_id", 2}}}, {"b", true}}),
      Entry(2, 0, "d", "test.a", {{"_id", 1}}),
      Entry(2, 1, "c", "test.$cmd", {{"create", "b"}}),
      Entry(2, 2, "n", "", {{"msg", "periodic noop"}}),
      // Out of order on purpose: after the limit stops the replay, nothing
      // later is looked at.
      Entry(1, 9, "i", "test.a", {{"_id", 3}}),
  };
}

TEST(RestoreOplog, ReplaysEveryEntryButNoOpsInFileOrder) {
  TempDir dir;
  dir.Write("dump/oplog.bson", BSONBytes(SampleOplog()));
  dir.Write("dump/test/a.bson", BSONBytes(testing::Docs(1)));
  OplogServer s;
  TestRun run({"--oplogReplay", "--dir=" + dir.Path("dump")}, s.server);
  s.Install();
  LogCapture log;
  ASSERT_FALSE(run.restore.Restore());
  EXPECT_EQ(s.Times(), (std::vector<bson::Timestamp>{{1, 1}, {1, 3}, {2, 0}, {2, 1}, {1, 9}}));
  EXPECT_EQ(*bson::Lookup(s.applied[1], "b"), bson::Value(true));
  EXPECT_EQ(bson::Lookup(s.applied[0], "b"), nullptr);
  EXPECT_TRUE(log.Has("replaying oplog"));
  EXPECT_TRUE(log.Has("applied 5 ops"));
  EXPECT_EQ(run.server->Docs("test.a").size(), 1u);  // the collection came first
}

TEST(RestoreOplog, LimitEndsTheReplayAtTheFirstEntryNotBelowIt) {
  struct Case {
    std::string limit;
    std::vector<bson::Timestamp> applied;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"2:0", {{1, 1}, {1, 3}}, "timestamp 8589934592 is not below limit of 8589934592; ending oplog restoration"},
           {"1:3", {{1, 1}}, "timestamp 4294967299 is not below limit of 4294967299; ending oplog restoration"},
           {"2:1", {{1, 1}, {1, 3}, {2, 0}}, "ending oplog restoration"},
           {"3", {{1, 1}, {1, 3}, {2, 0}, {2, 1}, {1, 9}}, "applied 5 ops"},
           // Below every entry (the no-op is skipped, not tested).
           {"1:1", {}, "applied 0 ops"},
       }) {
    TempDir dir;
    dir.Write("dump/oplog.bson", BSONBytes(SampleOplog()));
    OplogServer s;
    TestRun run({"--oplogReplay", "--oplogLimit", c.limit, "--dir=" + dir.Path("dump")}, s.server);
    s.Install();
    LogCapture log;
    ASSERT_FALSE(run.restore.Restore()) << c.limit;
    EXPECT_EQ(s.Times(), c.applied) << c.limit;
    EXPECT_TRUE(log.Has(c.line)) << c.limit << "\n" << log.Text();
    EXPECT_TRUE(log.Has(base::Sprintf("applied %v ops", c.applied.size()))) << c.limit;
  }
}

TEST(RestoreOplog, RefusesANegativeLimit) {
  TempDir dir;
  dir.Write("dump/oplog.bson", BSONBytes(SampleOplog()));
  OplogServer s;
  TestRun run({"--oplogReplay", "--oplogLimit", "5:-1", "--dir=" + dir.Path("dump")}, s.server);
  s.Install();
  base::Error err = run.restore.Restore();
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.Text().starts_with("error parsing timestamp argument to --oplogLimit: error parsing timestamp "
                             "increment: "))
      << err.Text();
  EXPECT_TRUE(s.applied.empty());
}

TEST(RestoreOplog, FailuresEndTheReplay) {
  // The server refuses the second entry: a failed reply or a failed exchange.
  struct Case {
    std::function<std::expected<bson::D, base::Error>(const bson::D&)> reply;
    std::string want;
  };
  int calls = 0;
  for (const Case& c : std::vector<Case>{
           {[&](const bson::D&) -> std::expected<bson::D, base::Error> {
              if (++calls == 2) return bson::D{{"ok", 0}, {"errmsg", "failed to apply update"}};
              return bson::D{{"ok", 1.0}};
            },
            "restore error: error applying oplog: applyOps: failed to apply update"},
           {[&](const bson::D&) -> std::expected<bson::D, base::Error> {
              if (++calls == 2) return std::unexpected(base::NewError("bad op type: x"));
              return bson::D{{"ok", 1.0}};
            },
            "restore error: error applying oplog: applyOps: bad op type: x"},
       }) {
    calls = 0;
    TempDir dir;
    dir.Write("dump/oplog.bson", BSONBytes(SampleOplog()));
    OplogServer s;
    TestRun run({"--oplogReplay", "--dir=" + dir.Path("dump")}, s.server);
    s.reply = c.reply;
    s.Install();
    LogCapture log;
    base::Error err = run.restore.Restore();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(s.applied.size(), 2u);  // nothing after the failure
    EXPECT_FALSE(log.Has("applied"));
    EXPECT_FALSE(log.Has("done"));
  }
}

TEST(RestoreOplog, TruncatedOrDamagedFileFails) {
  std::string whole = BSONBytes(SampleOplog());
  struct Case {
    std::string bytes, want;
  };
  std::string damaged = BSONBytes({Entry(1, 1, "i", "test.a", {{"_id", 1}}), bson::D{{"ts", "soon"}}});
  for (const Case& c : std::vector<Case>{
           {whole.substr(0, whole.size() - 3), "restore error: unexpected EOF"},
           {damaged, "restore error: error reading oplog: "},
       }) {
    TempDir dir;
    dir.Write("dump/oplog.bson", c.bytes);
    OplogServer s;
    TestRun run({"--oplogReplay", "--dir=" + dir.Path("dump")}, s.server);
    s.Install();
    LogCapture log;
    base::Error err = run.restore.Restore();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.want)) << err.Text();
    EXPECT_FALSE(log.Has("applied"));
  }
}

// A data file that, like an archive's receiver, reads only through a buffer
// its reader lends it.
class LendingFile : public common::intents::file, public common::intents::FileNeedsIOBuffer {
 public:
  explicit LendingFile(std::string data) : data_(std::move(data)) {}
  base::Error Open() override {
    opened = true;
    return {};
  }
  base::Error Close() override {
    closed = true;
    return {};
  }
  int64_t Pos() override { return static_cast<int64_t>(pos_); }
  base::IoResult Write(std::string_view d) override { return {d.size(), {}}; }
  base::IoResult Read(std::span<char> out) override {
    if (buffer_.empty()) return {0, base::NewError("read without a lent buffer")};
    if (pos_ == data_.size()) return {0, base::ErrEOF()};
    // Staged through the lent buffer, as the receiver does.
    size_t n = std::min({out.size(), buffer_.size(), data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer_.data());
    std::copy_n(buffer_.data(), n, out.data());
    pos_ += n;
    return {n, {}};
  }
  void TakeIOBuffer(std::span<char> b) override {
    buffer_ = b;
    ++takes;
  }
  void ReleaseIOBuffer() override {
    buffer_ = {};
    ++releases;
  }
  bool opened = false, closed = false;
  int takes = 0, releases = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  std::span<char> buffer_;
};

TEST(RestoreOplog, LendsABufferToAFileThatNeedsOne) {
  TempDir dir;
  OplogServer s;
  s.Install();
  auto file = std::make_shared<LendingFile>(BSONBytes(SampleOplog()));
  auto intent = std::make_shared<common::intents::Intent>(testing::NewIntent("", "oplog"));
  intent->BSONFile = file;
  intent->Location = "archive '-'";
  ASSERT_FALSE(RestoreOplog(*s.server, intent, bson::Timestamp{}));
  EXPECT_EQ(s.applied.size(), 5u);
  EXPECT_TRUE(file->opened);
  EXPECT_TRUE(file->closed);
  EXPECT_EQ(file->takes, 1);
  EXPECT_EQ(file->releases, 1);
}

TEST(RestoreOplog, DatabaseRestoreHasNoOplogToReplay) {
  TempDir dir;
  dir.Write("dump/oplog.bson", BSONBytes(SampleOplog()));
  dir.Write("dump/test/a.bson", BSONBytes(testing::Docs(2)));
  OplogServer s;
  TestRun run({"--oplogReplay", "--db", "test", "--dir=" + dir.Path("dump/test")}, s.server);
  s.Install();
  LogCapture log;
  ASSERT_FALSE(run.restore.Restore());
  EXPECT_TRUE(log.Has("no oplog.bson file in root of the dump directory, skipping oplog application"));
  EXPECT_TRUE(s.applied.empty());
}

}  // namespace
}  // namespace zarvorestore
