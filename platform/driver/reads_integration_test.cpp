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
      EXPECT_EQ(
          sent[0],
          (bson::D{{"find", "oplog.rs"}, {"filter", bson::D{{"ts", bson::D{{"$gt", start}}}}}, {"oplogReplay", true}}));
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

// The isMaster replies the dump tells the node kind and the oplog's name by,
// and reads on a member that is not the master.
TEST(DumpReads, IsMasterFormsAndReadsOnANonMaster) {
  struct Case {
    std::vector<std::string> args;
    bool ismaster;
    bool hosts;   // a replica-set member
    bool router;  // msg "isdbgrid"
  };
  const Case cases[] = {
      {{}, true, false, false},
      {{"--replSet", "rs0"}, true, true, false},
      {{"--router"}, true, false, true},
      {{"--not-master"}, false, false, false},
      {{"--replSet", "rs0", "--not-master"}, false, true, false},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    testserver::Process server = Start(c.args);
    Session s = MustDial(server);
    auto reply = s.Run("admin", bson::D{{"isMaster", 1}});
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(*bson::Lookup(*reply, "ismaster"), bson::Value(c.ismaster));
    EXPECT_EQ(bson::Lookup(*reply, "hosts") != nullptr, c.hosts);
    EXPECT_EQ(bson::Lookup(*reply, "setName") != nullptr, c.hosts);
    const bson::Value* msg = bson::Lookup(*reply, "msg");
    EXPECT_EQ(msg && *msg == bson::Value("isdbgrid"), c.router);

    // Whatever the member's role, a direct session reads from it.
    auto n = s.C("d", "c").Count();
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 0);
    Cursor cur = s.C("d", "c").Find().Snapshot().Iter();
    EXPECT_FALSE(cur.NextRaw());
    EXPECT_FALSE(cur.Err()) << cur.Err().Text();
  }
}

}  // namespace
}  // namespace driver

namespace driver {
namespace {

int64_t IntOf(const bson::D& d, const char* key) {
  const bson::Value* v = bson::Lookup(d, key);
  if (!v) return 0;
  if (auto i = v->Get<int32_t>()) return *i;
  if (auto l = v->Get<int64_t>()) return *l;
  return 0;
}

// Closing a cursor while its next batch is in flight reads that reply on its
// own connection, and kills the cursor there only when the server still holds
// it: no new connection (no handshake) is made.
TEST(CursorClose, WithAPrefetchInFlightOpensNoConnection) {
  for (int wire_version : {3, 6}) {
    SCOPED_TRACE("wire version " + std::to_string(wire_version));
    testserver::Process server = Start({"--wire-version", std::to_string(wire_version), "--enable-test-commands"});
    Session s = MustDial(server);
    s.SetPrefetch(1.0);
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(s.C("d", "c").Insert(bson::D{{"_id", i}}));
    struct Case {
      int batch;
      bool killed;  // whether the server still held the cursor
    };
    for (Case c : {Case{2, true}, Case{8, false}}) {
      SCOPED_TRACE("batch " + std::to_string(c.batch));
      SentCommands(s);
      {
        Cursor cur = s.C("d", "c").Find().Batch(c.batch).Iter();
        ASSERT_TRUE(cur.NextRaw());  // the next batch is requested now
        EXPECT_FALSE(cur.Close());
      }
      auto sent = SentCommands(s);
      size_t get_mores = 0, kills = 0;
      for (const auto& cmd : sent) {
        ASSERT_FALSE(cmd.empty());
        EXPECT_FALSE(cmd[0].key == "isMaster" && bson::Lookup(cmd, "client")) << "a new connection was made";
        get_mores += cmd[0].key == "getMore";
        kills += cmd[0].key == "killCursors";
      }
      EXPECT_EQ(get_mores, 1u);
      // Legacy cursors are killed with KILL_CURSORS, which the log does not show.
      if (wire_version >= 4) {
        EXPECT_EQ(kills, c.killed ? 1u : 0u);
      }
    }
  }
}

// Before the find command, a limited query asks the server for no more
// documents than the limit leaves, in its first batch and in every GET_MORE,
// with and without early requests.
TEST(LegacyFind, NeverFetchesBeyondTheLimit) {
  testserver::Process server = Start({"--wire-version", "3", "--enable-test-commands"});
  Session s = MustDial(server);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(s.C("d", "c").Insert(bson::D{{"_id", i}}));
  struct Case {
    int limit, batch;
    double prefetch;
  };
  for (Case c : {Case{5, 2, 0}, Case{5, 2, 1.0}, Case{7, 3, 0.5}, Case{3, 0, 0}, Case{2, 5, 0}}) {
    SCOPED_TRACE(base::Sprintf("limit %d batch %d prefetch %v", c.limit, c.batch, c.prefetch));
    s.SetPrefetch(c.prefetch);
    SentCommands(s);
    Cursor cur = s.C("d", "c").Find().Limit(c.limit).Batch(c.batch).Iter();
    int n = 0;
    while (cur.NextRaw()) ++n;
    EXPECT_FALSE(cur.Close());
    EXPECT_EQ(n, c.limit);
    int64_t asked = 0;
    for (const auto& cmd : SentCommands(s)) {
      if (cmd[0].key != "find" && cmd[0].key != "getMore") continue;
      int64_t to_return = IntOf(cmd, "numberToReturn");
      EXPECT_GT(to_return, 0) << "an open-ended request";
      asked += to_return;
    }
    EXPECT_LE(asked, c.limit);
  }
}

}  // namespace
}  // namespace driver
