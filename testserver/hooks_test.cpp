// Test hooks: changes to the data, oplog trimming, failures and blocking at
// a chosen run of a command, the way tests of the dump change a server while
// it is read.
#include <gtest/gtest.h>

#include <thread>

#include "testserver/test_client.h"

namespace testserver {
namespace {

using testing::Batch;
using testing::Client;
using testing::Code;
using testing::CursorId;
using testing::ErrMsg;
using testing::Get;
using testing::InProcess;
using testing::Ok;

// Test hooks, fault injection and the command log answer only on a server started with
// test_commands. The options come in by value, so each test sets just the fields it needs and this
// turns on the one they share.
Options WithTestCommands(Options o = {}) {
  o.test_commands = true;
  return o;
}

// The _id values run from 0 to n-1 and v is 0, which lets a test work out which documents remain
// or changed. A failed ASSERT here returns from Fill only; the calling test goes on with the
// failure recorded.
void Fill(Client& c, const std::string& coll, int n) {
  bson::A docs;
  for (int i = 0; i < n; ++i) docs.emplace_back(bson::D{{"_id", i}, {"v", 0}});
  ASSERT_TRUE(Ok(c.Command("d", {{"insert", coll}, {"documents", std::move(docs)}})));
}

// Returns -1 when the reply carries no int32 n, so a failed command can't pass for an empty
// collection.
int64_t Count(Client& c, const std::string& coll, bson::D query = {}) {
  bson::D r = c.Command("d", {{"count", coll}, {"query", std::move(query)}});
  const bson::Value* n = Get(r, "n");
  return n && n->Is<int32_t>() ? *n->Get<int32_t>() : -1;
}

// Only the first batch is read, so the result is complete while no more than 1000 entries match
// the filter.
std::vector<bson::D> Oplog(Client& c, bson::D filter) {
  return Batch(c.Command("local", {{"find", "oplog.rs"}, {"filter", std::move(filter)}, {"batchSize", 1000}}));
}

// With waitMS 0 this is a plain look at the state of the hooks. The blocking test passes 10000 to
// give its other thread time to reach the hook before the status is checked.
bson::D Hooks(Client& c, int64_t wait_ms = 0) { return c.Command("admin", {{"getTestHooks", 1}, {"waitMS", wait_ms}}); }

TEST(Hooks, EntriesApplyBeforeTheChosenGetMoreAndLandInTheOplog) {
  InProcess p(WithTestCommands({.repl_set = "rs0"}));
  Client c(p.port);
  // Three batches of 100: one for the find, one for the getMore let through, and one for the
  // getMore that fires the hook.
  Fill(c, "c", 300);
  Fill(c, "gone", 5);
  // Before the second getMore on d.c: an insert, an update and a drop. A
  // hook on another namespace never fires.
  bson::A ops{
      bson::D{{"op", "i"}, {"ns", "d.c"}, {"o", bson::D{{"_id", 1000}, {"v", 1}}}},
      bson::D{{"op", "u"}, {"ns", "d.c"}, {"o2", bson::D{{"_id", 5}}}, {"o", bson::D{{"$set", bson::D{{"v", 2}}}}}},
      bson::D{{"op", "c"}, {"ns", "d.$cmd"}, {"o", bson::D{{"drop", "gone"}}}}};
  // after 1 lets one matching getMore pass, so the ops run at the second.
  ASSERT_TRUE(Ok(c.Command(
      "admin", {{"setTestFault", "hook"}, {"command", "getMore"}, {"ns", "d.c"}, {"after", 1}, {"ops", ops}})));
  // This one would drop c itself. If its namespace were ignored, it would fire at the first
  // getMore, and the count of 300 checked after that would fail.
  ASSERT_TRUE(Ok(
      c.Command("admin", {{"setTestFault", "hook"},
                          {"command", "getMore"},
                          {"ns", "d.other"},
                          {"ops", bson::A{bson::D{{"op", "c"}, {"ns", "d.$cmd"}, {"o", bson::D{{"drop", "c"}}}}}}})));

  bson::D r = c.Command("d", {{"find", "c"}, {"batchSize", 100}});
  int64_t id = CursorId(r);
  size_t seen = Batch(r).size();
  r = c.Command("d", {{"getMore", id}, {"collection", "c"}, {"batchSize", 100}});
  seen += Batch(r).size();
  EXPECT_EQ(Count(c, "c"), 300) << "the first getMore is let through";
  // The array is copied because the reply it points into is a temporary that dies at the end of
  // this statement.
  auto hooks = *Get(Hooks(c), "hooks")->Get<bson::A>();
  EXPECT_EQ(*Get(ToD(hooks[0]), "fired"), bson::Value(false));

  // With no batchSize the rest comes in one batch, which ends the cursor and makes its id 0.
  r = c.Command("d", {{"getMore", id}, {"collection", "c"}});
  ASSERT_TRUE(Ok(r));
  seen += Batch(r).size();
  EXPECT_EQ(CursorId(r), 0);
  // The open cursor reads the collection as it was at the find.
  EXPECT_EQ(seen, 300u);
  // 300 documents plus the inserted _id 1000; the update changes v in _id 5 and leaves the count
  // alone.
  EXPECT_EQ(Count(c, "c"), 301);
  EXPECT_EQ(Count(c, "c", {{"v", 2}}), 1);
  // Dropping a collection that no longer exists fails, which shows that the hook's own drop took
  // effect.
  EXPECT_FALSE(Ok(c.Command("d", {{"drop", "gone"}})));

  bson::D status = Hooks(c);
  hooks = *Get(status, "hooks")->Get<bson::A>();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(*Get(ToD(hooks[0]), "fired"), bson::Value(true));
  EXPECT_EQ(Get(ToD(hooks[0]), "error"), nullptr);
  EXPECT_EQ(*Get(ToD(hooks[1]), "fired"), bson::Value(false));

  // Each change is in the oplog, as a dump's capture of it needs.
  EXPECT_EQ(Oplog(c, {{"op", "i"}, {"o._id", 1000}}).size(), 1u);
  EXPECT_EQ(Oplog(c, {{"op", "u"}, {"o2._id", 5}}).size(), 1u);
  EXPECT_EQ(Oplog(c, {{"op", "c"}, {"o.drop", "gone"}}).size(), 1u);
}

TEST(Hooks, FailuresMidStreamEndTheCursorOverBothFramings) {
  // Wire version 6 reads through the find and getMore commands, version 3 through the legacy query
  // and getMore messages. The hook is set the same way for both.
  for (int wire : {6, 3}) {
    SCOPED_TRACE(wire);
    InProcess p(WithTestCommands({.wire_version = wire}));
    Client c(p.port);
    bson::A docs;
    for (int i = 0; i < 500; ++i) docs.emplace_back(bson::D{{"_id", i}});
    ASSERT_TRUE(Ok(c.LegacyCommand("d", {{"insert", "c"}, {"documents", std::move(docs)}})));
    ASSERT_TRUE(Ok(c.LegacyCommand("admin", {{"setTestFault", "hook"},
                                             {"command", "getMore"},
                                             {"after", 1},
                                             {"errmsg", "operation was interrupted"},
                                             {"code", 11601}})));
    if (wire >= 4) {
      // A find without batchSize returns 101 documents first, so after the next 100 there are
      // still 299 of the 500 unread. The cursor is therefore not exhausted when the failure comes.
      int64_t id = CursorId(c.Command("d", {{"find", "c"}}));
      EXPECT_TRUE(Ok(c.Command("d", {{"getMore", id}, {"collection", "c"}, {"batchSize", 100}})));
      bson::D r = c.Command("d", {{"getMore", id}, {"collection", "c"}, {"batchSize", 100}});
      EXPECT_EQ(ErrMsg(r), "operation was interrupted");
      EXPECT_EQ(Code(r), 11601);
      // Code 43 is CursorNotFound: the injected failure has closed the cursor, so it can't be read
      // further.
      r = c.Command("d", {{"getMore", id}, {"collection", "c"}});
      EXPECT_EQ(Code(r), 43);
    } else {
      auto q = c.Query("d.c", {});
      int64_t id = q.cursor_id;
      // Reply flags are bits: 0 is a normal batch, 2 marks a failed query whose single document
      // holds $err, and 1 means that the cursor is not found.
      EXPECT_EQ(c.GetMore("d.c", id, 100).flags, 0);
      auto r = c.GetMore("d.c", id, 100);
      EXPECT_EQ(r.flags, 2);
      ASSERT_EQ(r.documents.size(), 1u);
      EXPECT_EQ(*Get(r.documents[0], "$err"), bson::Value("operation was interrupted"));
      EXPECT_EQ(*Get(r.documents[0], "code"), bson::Value(11601));
      EXPECT_EQ(c.GetMore("d.c", id).flags, 1);
      // failCommand reaches the legacy query too, under the command it stands for.
      ASSERT_TRUE(Ok(c.LegacyCommand(
          "admin",
          {{"setTestFault", "failCommand"}, {"command", "find"}, {"errmsg", "no luck"}, {"code", 8}, {"times", 1}})));
      r = c.Query("d.c", {});
      EXPECT_EQ(r.flags, 2);
      EXPECT_EQ(*Get(r.documents[0], "$err"), bson::Value("no luck"));
      // times 1 was used up by the query above, so the same query now succeeds.
      EXPECT_EQ(c.Query("d.c", {}).flags, 0);
    }
  }
}

TEST(Hooks, KeepOplogDropsTheOldestEntries) {
  InProcess p(WithTestCommands({.repl_set = "rs0"}));
  Client c(p.port);
  // The inserts are logged in order of _id, 0 to 9, so the newest three entries are those of 7, 8
  // and 9.
  Fill(c, "c", 10);
  ASSERT_TRUE(Ok(c.Command("admin", {{"setTestFault", "hook"}, {"command", "count"}, {"keepOplog", 3}})));
  // Called only to fire the hook; its result does not matter.
  Count(c, "c");
  auto left = Oplog(c, {});
  ASSERT_EQ(left.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(*Get(left[static_cast<size_t>(i)], "o"), bson::Value(bson::D{{"_id", 7 + i}, {"v", 0}}));
}

TEST(Hooks, BlockUntilReleasedAndNeverPastShutdown) {
  // Held by pointer so that the test can destroy the server while a command is still waiting in
  // it.
  auto p = std::make_unique<InProcess>(WithTestCommands());
  // Two connections are needed: c is stuck in the blocked command, and ctl has to stay free to ask
  // for the status and send the release.
  Client c(p->port), ctl(p->port);
  Fill(c, "c", 200);
  ASSERT_TRUE(Ok(ctl.Command("admin", {{"setTestFault", "hook"}, {"command", "getMore"}, {"block", true}})));
  int64_t id = CursorId(c.Command("d", {{"find", "c"}}));
  bson::D reply;
  // The thread writes reply, so the main thread may read it only after the join.
  std::thread reader([&] { reply = c.Command("d", {{"getMore", id}, {"collection", "c"}}); });
  bson::D status = Hooks(ctl, 10000);
  EXPECT_EQ(*Get(status, "blocked"), bson::Value(int64_t{1}));
  EXPECT_EQ(*Get(ToD(Get(status, "hooks")->Get<bson::A>()->at(0)), "fired"), bson::Value(true));
  bson::D released = ctl.Command("admin", {{"setTestFault", "release"}});
  EXPECT_EQ(*Get(released, "released"), bson::Value(int64_t{1}));
  reader.join();
  // The find took 101 of the 200 documents. The remaining 99 show that the released getMore ran
  // normally.
  EXPECT_EQ(Batch(reply).size(), 99u);

  // A server stopped while a command waits in a hook lets it go.
  ASSERT_TRUE(Ok(ctl.Command("admin", {{"setTestFault", "hook"}, {"command", "count"}, {"block", true}})));
  std::thread blocked([&] { c.Command("d", {{"count", "c"}}); });
  EXPECT_EQ(*Get(Hooks(ctl, 10000), "blocked"), bson::Value(int64_t{1}));
  // The reset has to come before the join: it is what lets the count go, and if it did not, the
  // join would hang.
  p.reset();
  blocked.join();
}

TEST(Hooks, LegacyReadsAreLoggedWithTheirFlags) {
  InProcess p(WithTestCommands({.wire_version = 3}));
  Client c(p.port);
  ASSERT_TRUE(
      Ok(c.LegacyCommand("d", {{"insert", "c"}, {"documents", bson::A{bson::D{{"_id", 1}}, bson::D{{"_id", 2}}}}})));
  // Clearing takes the setup insert out of the log, so that exactly the two reads are left to
  // compare.
  ASSERT_TRUE(Ok(c.LegacyCommand("admin", {{"getCommandLog", 1}, {"clear", true}})));
  bson::D query{{"$query", bson::D{}}, {"$snapshot", true}};
  // The numbers are skip 0, numberToReturn 1 and flags 1 << 3, which the log shows as 8.
  auto r = c.Query("d.c", query, 0, 1, 1 << 3);
  c.GetMore("d.c", r.cursor_id, 5);
  bson::D log = c.LegacyCommand("admin", {{"getCommandLog", 1}});
  auto entries = *Get(log, "commands")->Get<bson::A>();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(
      ToD(entries[0]),
      (bson::D{{"db", "d"},
               {"command", bson::D{{"find", "c"}, {"query", query}, {"skip", 0}, {"numberToReturn", 1}, {"flags", 8}}},
               {"legacy", "query"}}));
  EXPECT_EQ(ToD(entries[1]),
            (bson::D{{"db", "d"},
                     {"command", bson::D{{"getMore", r.cursor_id}, {"collection", "c"}, {"numberToReturn", 5}}},
                     {"legacy", "getMore"}}));
}

}  // namespace
}  // namespace testserver
