// The reads of a dump against the stand-in server: the oplog by timestamp and
// in natural order, snapshot queries and filtered counts, in the command
// forms and the legacy ones.
#include <gtest/gtest.h>

#include "platform/bson/codec.h"
#include "platform/driver/driver.h"
#include "testserver/harness.h"

namespace driver {
namespace {

using std::chrono::milliseconds;

testserver::Process Start(std::vector<std::string> args) {
  auto p = testserver::Process::Start(args);
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    std::abort();
  }
  return std::move(*p);
}

Session MustDial(const testserver::Process& p) {
  auto s = Dial(DialInfo{.addrs = {p.Address()}, .timeout = milliseconds(3000), .direct = true});
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    std::abort();
  }
  return std::move(*s);
}

bson::Timestamp TsOf(const bson::D& entry) { return *bson::Lookup(entry, "ts")->Get<bson::Timestamp>(); }

// The commands the server received since the last call, without the
// generic fields the driver adds.
std::vector<bson::D> SentCommands(Session& s) {
  auto log = s.Run("admin", bson::D{{"getCommandLog", 1}, {"clear", true}});
  EXPECT_TRUE(log) << log.error().Text();
  std::vector<bson::D> out;
  if (!log) return out;
  for (const auto& e : *bson::Lookup(*log, "commands")->Get<bson::A>()) {
    bson::D cmd = *bson::Lookup(*e.Get<bson::D>(), "command")->Get<bson::D>();
    std::erase_if(cmd, [](const bson::Elem& el) { return el.key.starts_with("$"); });
    out.push_back(std::move(cmd));
  }
  return out;
}

TEST(DumpReads, OplogByTimestampAndNaturalOrder) {
  for (int wire_version : {3, 6}) {
    SCOPED_TRACE("wire version " + std::to_string(wire_version));
    testserver::Process server =
        Start({"--replSet", "rs0", "--wire-version", std::to_string(wire_version), "--enable-test-commands"});
    Session s = MustDial(server);
    Collection oplog = s.C("local", "oplog.rs");
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(s.C("d", "c").Insert(bson::D{{"_id", i}}));

    auto newest = oplog.Find().Sort({"-$natural"}).One();
    auto oldest = oplog.Find().Sort({"+$natural"}).One();
    ASSERT_TRUE(newest && oldest);
    EXPECT_LT(TsOf(*oldest), TsOf(*newest));
    EXPECT_EQ(*bson::Lookup(*newest, "o"), bson::Value(bson::D{{"_id", 4}}));

    // Entries after a point, found by a timestamp (not a number) filter.
    bson::Timestamp start = TsOf(*newest);
    for (int i = 5; i < 8; ++i) ASSERT_FALSE(s.C("d", "c").Insert(bson::D{{"_id", i}}));
    if (wire_version >= 4) SentCommands(s);
    Cursor after = oplog.Find(bson::D{{"ts", bson::D{{"$gt", start}}}}).LogReplay().Iter();
    std::vector<bson::Value> ids;
    bson::D entry;
    bson::Timestamp last = start;
    while (after.Next(entry)) {
      EXPECT_LT(last, TsOf(entry));
      last = TsOf(entry);
      ids.push_back(*bson::Lookup(*bson::Lookup(entry, "o")->Get<bson::D>(), "_id"));
    }
    EXPECT_FALSE(after.Err()) << after.Err().Text();
    EXPECT_EQ(ids, (std::vector<bson::Value>{5, 6, 7}));
    if (wire_version >= 4) {
      auto sent = SentCommands(s);
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent[0], (bson::D{{"find", "oplog.rs"},
                                  {"filter", bson::D{{"ts", bson::D{{"$gt", start}}}}},
                                  {"oplogReplay", true}}));
    }
  }
}

TEST(DumpReads, EmptyOplogIsNotFound) {
  testserver::Process server = Start({});
  Session s = MustDial(server);
  auto none = s.C("local", "oplog.rs").Find().Sort({"-$natural"}).One();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrNotFound())) << none.error().Text();
}

TEST(DumpReads, SnapshotQueriesAndFilteredCounts) {
  testserver::Process server = Start({"--enable-test-commands"});
  Session s = MustDial(server);
  Collection users = s.C("admin", "system.users");
  for (std::string db : {"a", "b", "b"}) ASSERT_FALSE(users.Insert(bson::D{{"db", db}}));
  SentCommands(s);

  auto in_b = users.Count(bson::D{{"db", "b"}});
  ASSERT_TRUE(in_b) << in_b.error().Text();
  EXPECT_EQ(*in_b, 2);
  auto missing = s.C("d", "nothere").Count();
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(*missing, 0);
  Cursor all = users.Find().Snapshot().Iter();
  int n = 0;
  while (all.NextRaw()) ++n;
  EXPECT_FALSE(all.Err());
  EXPECT_EQ(n, 3);

  auto sent = SentCommands(s);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (bson::D{{"count", "system.users"}, {"query", bson::D{{"db", "b"}}}}));
  EXPECT_EQ(sent[1], (bson::D{{"count", "nothere"}, {"query", bson::D{}}}));
  EXPECT_EQ(sent[2], (bson::D{{"find", "system.users"}, {"filter", bson::D{}}, {"snapshot", true}}));
}

}  // namespace
}  // namespace driver
