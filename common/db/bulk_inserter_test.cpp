// Batching of the bulk inserter, checked against the insert commands the
// stand-in server received.
#include "common/db/bulk_inserter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/bson/codec.h"
#include "testserver/harness.h"

namespace common::db {
namespace {

// Each test gets a fixture of its own, hence a fresh server process, and checks the inserter
// through two views: Batches for the insert commands received and Count for the documents stored.
class BulkInserterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testserver::Process::Start({"--enable-test-commands"});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::make_unique<testserver::Process>(std::move(*server));
    driver::DialInfo info;
    info.addrs = {server_->Address()};
    info.direct = true;
    auto session = driver::Dial(info);
    ASSERT_TRUE(session) << session.error().Text();
    session_ = std::move(*session);
    ClearLog();
  }

  // Reading the log with clear set also empties it, so Batches, which sends the same command,
  // returns each insert only once.
  void ClearLog() { ASSERT_TRUE(session_.Run("admin", {{"getCommandLog", 1}, {"clear", true}})); }

  struct Batch {
    int64_t docs;
    bool ordered;
    bool operator==(const Batch&) const = default;
  };
  // The insert commands received since the log was last cleared.
  std::vector<Batch> Batches() {
    std::vector<Batch> out;
    auto reply = session_.Run("admin", {{"getCommandLog", 1}, {"clear", true}});
    EXPECT_TRUE(reply) << reply.error().Text();
    if (!reply) return out;
    for (const auto& entry : *bson::Lookup(*reply, "commands")->Get<bson::A>()) {
      const auto& cmd = *bson::Lookup(*entry.Get<bson::D>(), "command")->Get<bson::D>();
      if (cmd.front().key != "insert") continue;
      const bson::Value* ordered = bson::Lookup(cmd, "ordered");
      // The log gives documents as a number, not as an array. A command without an ordered field
      // counts as ordered, which is the server's default.
      out.push_back({*bson::Lookup(cmd, "documents")->Get<int64_t>(), !ordered || *ordered->Get<bool>()});
    }
    return out;
  }

  int64_t Count() {
    auto reply = session_.Run("db", {{"count", "c"}});
    EXPECT_TRUE(reply) << reply.error().Text();
    const bson::Value* n = bson::Lookup(*reply, "n");
    if (const auto* i = n->Get<int32_t>()) return *i;
    return static_cast<int64_t>(*n->Get<double>());
  }

  std::unique_ptr<testserver::Process> server_;
  driver::Session session_;
};

bson::D Doc(int id) { return {{"_id", id}}; }

TEST_F(BulkInserterTest, DocumentLimitBoundsEachBatch) {
  auto inserter = CreateBulkInserter(session_.C("db", "c"), 1000, true);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(inserter.Insert(Doc(i)));
  EXPECT_EQ(Batches(), std::vector<Batch>{}) << "nothing is sent before the limit is passed";
  ASSERT_FALSE(inserter.Insert(Doc(1000)));  // the 1001st sends the first 1000
  // Unordered, that batch's reply is still outstanding: the server may not
  // have taken it yet.
  std::vector<Batch> first;
  // Polls for about 5 seconds at least, 500 rounds of 10 ms, before giving up. Each Batches call
  // clears the log, but a round that found no insert has dropped none, so nothing is lost by
  // asking again.
  for (int i = 0; i < 500 && first.empty(); ++i) {
    first = Batches();
    if (first.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(first, (std::vector<Batch>{{1000, false}}));
  // Document 1000 is already queued, so these 1499 make 1500: the insert of 2000 sends the second
  // thousand and Flush the last 500.
  for (int i = 1001; i < 2500; ++i) ASSERT_FALSE(inserter.Insert(Doc(i)));
  ASSERT_FALSE(inserter.Flush());
  EXPECT_EQ(Batches(), (std::vector<Batch>{{1000, false}, {500, false}}));
  EXPECT_EQ(Count(), 2500);
}

TEST_F(BulkInserterTest, LimitZeroSendsEachDocumentAlone) {
  for (int limit : {0, -3}) {
    auto inserter = CreateBulkInserter(session_.C("db", "c"), limit, false);
    // The ids are 0 to 2 for limit 0 and -30 to -28 for limit -3, so the second round meets no
    // duplicate in the shared collection. Each insert sends the document before it, which leaves
    // the third for Flush.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(inserter.Insert(Doc(limit * 10 + i)));
    EXPECT_EQ(Batches(), (std::vector<Batch>{{1, true}, {1, true}})) << limit;
    ASSERT_FALSE(inserter.Flush());
    EXPECT_EQ(Batches(), (std::vector<Batch>{{1, true}})) << limit;
  }
}

TEST_F(BulkInserterTest, ByteBoundSplitsLargeDocuments) {
  auto inserter = CreateBulkInserter(session_.C("db", "c"), 1000, false);
  const std::string nine_mib(9 << 20, 'x');
  ASSERT_FALSE(inserter.Insert(bson::D{{"_id", 1}, {"s", nine_mib}}));
  // Two strings of 9 MiB make 18 MiB, over the 16 MiB bound, so this insert sends document 1
  // alone. The small third document still fits beside the second, giving batches of 1 and 2.
  ASSERT_FALSE(inserter.Insert(bson::D{{"_id", 2}, {"s", nine_mib}}));
  ASSERT_FALSE(inserter.Insert(Doc(3)));
  ASSERT_FALSE(inserter.Flush());
  EXPECT_EQ(Batches(), (std::vector<Batch>{{1, true}, {2, true}}));
  EXPECT_EQ(Count(), 3);
}

TEST_F(BulkInserterTest, RawDocumentsPassAsTheyAre) {
  auto inserter = CreateBulkInserter(session_.C("db", "c"), 10, false);
  std::string raw = *bson::Marshal(Doc(5));
  ASSERT_FALSE(inserter.InsertRaw(raw));
  ASSERT_FALSE(inserter.Insert(bson::Value(bson::RawDoc{*bson::Marshal(Doc(6))})));
  ASSERT_FALSE(inserter.Flush());
  EXPECT_EQ(Batches(), (std::vector<Batch>{{2, true}}));
  EXPECT_EQ(Count(), 2);
}

TEST_F(BulkInserterTest, EmptyFlushSendsNothing) {
  auto inserter = CreateBulkInserter(session_.C("db", "c"), 10, false);
  ASSERT_FALSE(inserter.Flush());
  ASSERT_FALSE(inserter.Insert(Doc(1)));
  ASSERT_FALSE(inserter.Flush());
  ASSERT_FALSE(inserter.Flush());
  EXPECT_EQ(Batches(), (std::vector<Batch>{{1, true}}));
}

TEST_F(BulkInserterTest, UnorderedAppliesToThePendingAndLaterBatches) {
  auto inserter = CreateBulkInserter(session_.C("db", "c"), 2, false);
  ASSERT_FALSE(inserter.Insert(Doc(1)));
  // Document 1 is queued by now and goes out with document 2 when the third insert passes the
  // limit of 2, so the first batch shows whether the switch reached a queue already begun.
  inserter.Unordered();
  ASSERT_FALSE(inserter.Insert(Doc(2)));
  ASSERT_FALSE(inserter.Insert(Doc(3)));
  ASSERT_FALSE(inserter.Flush());
  EXPECT_EQ(Batches(), (std::vector<Batch>{{2, false}, {1, false}}));
}

TEST_F(BulkInserterTest, FailedSendKeepsTheDocumentThatTriggeredIt) {
  auto inserter = CreateBulkInserter(session_.C("db", "c"), 2, false);
  ASSERT_FALSE(inserter.Insert(Doc(1)));
  ASSERT_FALSE(inserter.Insert(Doc(1)));  // a duplicate key: this batch fails when sent
  // The batch is ordered, so its reply is read within this call and the duplicate shows up here.
  // Document 2 is queued all the same, and Flush stores it.
  base::Error err = inserter.Insert(Doc(2));
  EXPECT_TRUE(err) << "the send of the first batch fails";
  ASSERT_FALSE(inserter.Flush());
  EXPECT_EQ(Count(), 2) << "documents 1 and 2 are stored, the duplicate is not";
}

// Batches sent from the caller's buffer: unordered, a batch's write errors
// come back once, with the next call or the final Flush; ordered, with the
// call that sent it.
TEST_F(BulkInserterTest, BorrowedBatchesReportEachBatchsErrorsOnce) {
  auto batch = [](std::initializer_list<int> ids) {
    std::string out;
    for (int id : ids) out += *bson::Marshal(Doc(id));
    return out;
  };
  // The second batch repeats _id 2; the documents around it are stored
  // only when unordered.
  const std::string batches[] = {batch({1, 2}), batch({2, 3}), batch({4, 5})};
  const std::string dup = "E11000 duplicate key error collection: db.c index: _id_ dup key: { _id: 2 }";
  struct Case {
    const char* name;
    bool continueOnError;
    int errorAt;  // the call that reports the duplicate: 0..2 InsertBorrowed, 3 Flush
    // Unordered, the server goes on past the duplicate and stores 1 to 5, and the error of call 1
    // arrives with call 2. Ordered, the batch of 2 and 3 stops at 2, so 3 is not stored and 1, 2,
    // 4 and 5 remain.
    int64_t stored;
  } cases[] = {{"unordered", true, 2, 5}, {"ordered", false, 1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same ids in one collection, so leftovers of the first would cause extra
    // duplicates in the second.
    ASSERT_TRUE(session_.C("db", "c").RemoveAll(bson::D{}));
    ClearLog();
    auto inserter = CreateBulkInserter(session_.C("db", "c"), 1000, c.continueOnError);
    std::vector<std::string> results;
    std::string buffer;
    for (const auto& b : batches) {
      buffer = b;
      results.push_back(inserter.InsertBorrowed(buffer).Text());
      buffer.assign(buffer.size(), '\0');  // written: the caller may reuse it
    }
    results.push_back(inserter.Flush().Text());
    std::vector<std::string> want(4);
    want[static_cast<size_t>(c.errorAt)] = dup;
    EXPECT_EQ(results, want);
    EXPECT_EQ(Count(), c.stored);
    const bool ordered = !c.continueOnError;
    EXPECT_EQ(Batches(), (std::vector<Batch>{{2, ordered}, {2, ordered}, {2, ordered}}));
  }
}

TEST_F(BulkInserterTest, EncodingErrorChangesNothing) {
  auto inserter = CreateBulkInserter(session_.C("db", "c"), 1, false);
  ASSERT_FALSE(inserter.Insert(Doc(1)));
  // A BSON key ends at its first zero byte, so one with a zero inside cannot be encoded; the
  // length 3 keeps that byte in the string. With a limit of 1, a document that did encode would
  // have sent the queued one.
  base::Error err = inserter.Insert(bson::D{{std::string("a\0b", 3), 1}});
  EXPECT_TRUE(err.Text().starts_with("bson encoding error: ")) << err.Text();
  EXPECT_EQ(Batches(), std::vector<Batch>{}) << "the queued document was not sent";
  ASSERT_FALSE(inserter.Flush());
  EXPECT_EQ(Batches(), (std::vector<Batch>{{1, true}}));
}

}  // namespace
}  // namespace common::db
