// End-to-end tests: the built zarvorestore against the stand-in server, with
// what the server then holds read back through the driver.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "common/archive/test_archive_writer.h"
#include "platform/driver/driver.h"
#include "testserver/harness.h"
#include "zarvorestore/main/e2e_harness.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::BSONBytes;
using testing::Docs;
using testing::TempDir;

using testing::EndToEnd;
using testing::Tool;
using testing::WaitUntil;

// RunTool starts the tool inside dir_, so with no target given the default folder "dump" is the
// one written here. The three files cover a collection of 1500 documents, a file of no bytes and a
// second database.
TEST_F(EndToEnd, FullRestoreOfADumpDirectory) {
  dir_.Write("dump/shop/orders.bson", BSONBytes(Docs(1500)));
  dir_.Write("dump/shop/empty.bson", "");
  dir_.Write("dump/logs/lines.bson", BSONBytes(Docs(3)));
  EXPECT_EQ(RunTool({}), 0) << log_;
  EXPECT_EQ(Count("shop", "orders"), 1500);
  EXPECT_EQ(Count("logs", "lines"), 3);
  // An empty dump file holds no document that could bring its collection into being, so finding
  // "empty" here shows that the tool creates the collection itself. A count of 0 would not tell an
  // empty collection from a missing one.
  EXPECT_TRUE(testing::StringSliceHas(Collections("shop"), "empty"));
  EXPECT_TRUE(Logged("using default 'dump' directory"));
  // The tab right before and the line end right after make the match the whole message, so a
  // longer message that merely contains the word does not pass.
  EXPECT_TRUE(Logged("\tdone\n"));
}

// The three runs share one server and are kept apart by their database names: "copy", "one", and
// last "shop", which the first two runs leave untouched. That is why the final check can ask for
// the exact list of collections.
TEST_F(EndToEnd, DbAndCollectionTargets) {
  dir_.Write("dump/shop/orders.bson", BSONBytes(Docs(20)));
  dir_.Write("dump/shop/items.bson", BSONBytes(Docs(5)));
  EXPECT_EQ(RunTool({"--db", "copy", "dump/shop"}), 0) << log_;
  EXPECT_EQ(Count("copy", "orders"), 20);
  EXPECT_EQ(Count("copy", "items"), 5);
  EXPECT_EQ(RunTool({"-d", "one", "-c", "only", "dump/shop/items.bson"}), 0) << log_;
  EXPECT_EQ(Count("one", "only"), 5);
  // The exact list also shows that the name given with -c replaces the file's own name: a
  // collection "items" beside "only" would fail here.
  EXPECT_EQ(Collections("one"), std::vector<std::string>{"only"});
  // A single file with the names taken from its path.
  EXPECT_EQ(RunTool({"dump/shop/orders.bson"}), 0) << log_;
  EXPECT_EQ(Count("shop", "orders"), 20);
  // The folder gives the database and the file name the collection. items.bson lies in the same
  // folder, so its absence shows that a target file is restored alone.
  EXPECT_EQ(Collections("shop"), std::vector<std::string>{"orders"});
}

TEST_F(EndToEnd, StandardInputAndGzip) {
  // RunTool writes the whole input into the pipe, and Tool::Wait then closes it. That end of file
  // is what tells the tool that the 42 documents are complete.
  EXPECT_EQ(RunTool({"-d", "in", "-c", "piped", "-"}, BSONBytes(Docs(42))), 0) << log_;
  EXPECT_EQ(Count("in", "piped"), 42);

  dir_.Write("dump/z/packed.bson.gz", testing::Gzip(BSONBytes(Docs(30))));
  dir_.Write("dump/z/plain.bson", BSONBytes(Docs(2)));
  EXPECT_EQ(RunTool({"--gzip"}), 0) << log_;
  EXPECT_EQ(Count("z", "packed"), 30);
  // With --gzip only names ending in .bson.gz count as dump files, and both endings are cut from
  // the collection's name. The uncompressed plain.bson beside it is left out without failing the
  // run.
  EXPECT_EQ(Collections("z"), std::vector<std::string>{"packed"});
}

// The documents inserted beforehand have _id values that differ from the dumped ones wherever both
// exist, so the counts tell a drop from a merge. For orders, 100 to 109 are there before and 0 to
// 2 are dumped: 3 means dropped first, 13 would mean merged. For system.js, 500 stays and 0 is
// added, which makes 2.
TEST_F(EndToEnd, DropReplacesDumpedCollectionsAndLeavesSystemOnesAndOthers) {
  Insert("shop", "orders", Docs(10, 100));
  Insert("shop", "system.js", Docs(1, 500));
  Insert("shop", "kept", Docs(2));
  dir_.Write("dump/shop/orders.bson", BSONBytes(Docs(3)));
  dir_.Write("dump/shop/system.js.bson", BSONBytes(Docs(1)));
  EXPECT_EQ(RunTool({"--drop"}), 0) << log_;
  EXPECT_EQ(Count("shop", "orders"), 3);
  EXPECT_EQ(Count("shop", "system.js"), 2);
  // The dump has no file for this collection, and --drop reaches only collections that the dump is
  // about to restore.
  EXPECT_EQ(Count("shop", "kept"), 2);
  EXPECT_TRUE(Logged("cannot drop system collection shop.system.js, skipping"));
}

// The _id values of a collection in the server's natural (insertion) order.
std::vector<int> NaturalIds(driver::Session& session, const std::string& db, const std::string& c) {
  std::vector<int> ids;
  auto cursor = session.C(db, c).Find().Iter();
  bson::D doc;
  while (cursor.Next(doc)) {
    const int32_t* id = bson::Lookup(doc, "_id")->Get<int32_t>();
    // An _id that is not a 32-bit integer becomes -1, a value that the expected lists do not hold,
    // so the comparison in the caller fails and shows it.
    ids.push_back(id ? *id : -1);
  }
  // The loop also ends when reading fails, so the error is checked afterwards; otherwise a broken
  // read would look like a collection with documents missing.
  EXPECT_FALSE(cursor.Err());
  return ids;
}

TEST_F(EndToEnd, InsertionWorkersDeliverEveryDocumentOnceAndKeepOrderWhenAsked) {
  // Documents of varied sizes, many more than the reader runs ahead, in
  // small bulk inserts.
  constexpr int kDocs = 3000;
  std::vector<bson::D> docs;
  for (int i = 0; i < kDocs; ++i)
    docs.push_back({{"_id", i}, {"pad", std::string(static_cast<size_t>(i * 37 % 2000), 'p')}});
  dir_.Write("dump/shop/a.bson", BSONBytes(docs));
  dir_.Write("dump/shop/b.bson", BSONBytes(docs));
  // The expected list 0 to 2999 serves both runs: the first is compared with it after sorting, the
  // second as read.
  std::vector<int> inOrder(kDocs);
  for (int i = 0; i < kDocs; ++i) inOrder[static_cast<size_t>(i)] = i;

  // With 7 documents to a batch, 3000 documents make at least 429 inserts for each collection,
  // shared among four workers. Their order of arrival is not fixed, so the _id values are sorted
  // before they are compared; a lost or doubled document still makes the lists differ.
  EXPECT_EQ(RunTool({"--drop", "--numInsertionWorkersPerCollection", "4", "--batchSize", "7"}), 0) << log_;
  for (std::string c : {"a", "b"}) {
    std::vector<int> ids = NaturalIds(*session_, "shop", c);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, inOrder) << c;  // each exactly once
  }

  // Four workers are asked for again, but keeping the order overrides that number, as the log line
  // checked below shows. --drop is needed because the first run left the same _id values in place:
  // without it the new documents would be refused as duplicates and the old order would be read
  // back.
  EXPECT_EQ(RunTool({"-vv", "--drop", "--maintainInsertionOrder", "--numInsertionWorkersPerCollection", "4",
                     "--batchSize", "7"}),
            0)
      << log_;
  EXPECT_TRUE(Logged("using 1 insertion workers")) << log_;
  for (std::string c : {"a", "b"}) EXPECT_EQ(NaturalIds(*session_, "shop", c), inOrder) << c;
}

TEST_F(EndToEnd, InsertErrorRules) {
  dir_.Write("dump/shop/orders.bson", BSONBytes(Docs(10)));
  Insert("shop", "orders", Docs(1, 4));
  // Passed over: the other nine arrive, the run succeeds.
  EXPECT_EQ(RunTool({}), 0) << log_;
  // The document with _id 4 was there before, and the dump's 0 to 9 add the other nine: 1 + 9 =
  // 10.
  EXPECT_EQ(Count("shop", "orders"), 10);
  EXPECT_TRUE(Logged("error: "));

  // --stopOnError: ordered batches stop at the duplicate; the run fails.
  ASSERT_FALSE(session_->C("shop", "orders").DropCollection());
  Insert("shop", "orders", Docs(1, 4));
  EXPECT_EQ(RunTool({"--stopOnError", "--maintainInsertionOrder"}), 1) << log_;
  // The batch runs in order: 0, 1, 2 and 3 go in and 4 is refused, which ends it. With the 4
  // inserted beforehand that leaves 5 documents; 5 to 9 never arrive.
  EXPECT_EQ(Count("shop", "orders"), 5);
  EXPECT_TRUE(Logged("Failed: shop.orders: error restoring from dump/shop/orders.bson: insertion error: "));

  // The same folder restored twice, with several workers: every document of
  // the second run is a duplicate, and every one is in place.
  dir_.Write("dump/shop/lines.bson", BSONBytes(Docs(700)));
  const std::vector<std::string> workers = {"--numInsertionWorkersPerCollection", "4", "--batchSize", "7"};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Only orders is dropped between the runs, so it restores afresh both times, while lines keeps
    // its 700 documents and meets them again as duplicates in the second run.
    ASSERT_FALSE(session_->C("shop", "orders").DropCollection());
    EXPECT_EQ(RunTool(workers), 0) << log_;
    EXPECT_EQ(Count("shop", "orders"), 10);
    EXPECT_EQ(Count("shop", "lines"), 700);
    // Compared with run == 1 so that both directions are tested: the duplicate error must be
    // absent in the first run and present in the second.
    EXPECT_EQ(Logged("E11000 duplicate key error collection: shop.lines"), run == 1) << log_;
    // The same 700 is expected in both runs, although the second adds nothing: documents passed
    // over as duplicates still belong to this count.
    EXPECT_TRUE(Logged("finished restoring shop.lines (700 documents)")) << log_;
  }
  // From here on orders must be the only collection in the dump, so that the failures below can
  // come from no other.
  ASSERT_EQ(unlink(dir_.Path("dump/shop/lines.bson").c_str()), 0);

  // An insert the server refuses as a whole is no document's error: with or
  // without --stopOnError its batch never ran, and the collection fails.
  const std::string refusal = "not authorized on shop to execute command { insert: \"orders\" }";
  struct Case {
    std::string errmsg;
    int code;
    std::vector<std::string> args;
  } cases[] = {
      {"not master", 10107, {}},  // a connection error too
      {refusal, 13, {}},
      {refusal, 13, workers},
      {refusal, 13, {"--stopOnError"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errmsg + (c.args.empty() ? "" : " " + c.args[0]));
    ASSERT_FALSE(session_->C("shop", "orders").DropCollection());
    // The fault makes the server answer insert commands with this message and code until it is
    // cleared. It is set through session_, beside the tool's own connections, and must be cleared
    // before the next case begins.
    ASSERT_TRUE(session_->Run(
        "admin",
        bson::D{{"setTestFault", "failCommand"}, {"command", "insert"}, {"errmsg", c.errmsg}, {"code", c.code}}));
    EXPECT_EQ(RunTool(c.args), 1) << log_;
    // The server's message has to come through word for word after the prefix, which names both
    // the collection and the file.
    EXPECT_TRUE(Logged("Failed: shop.orders: error restoring from dump/shop/orders.bson: insertion error: " + c.errmsg))
        << log_;
    EXPECT_FALSE(Logged("finished restoring shop.orders")) << log_;
    ASSERT_TRUE(session_->Run("admin", bson::D{{"setTestFault", "clear"}}));
    EXPECT_EQ(Count("shop", "orders"), 0);
  }
}

TEST_F(EndToEnd, ObjcheckRefusesDamagedDocuments) {
  // The length is passed explicitly because the bytes contain zeros, at which a plain C string
  // would end. The leading length field is 8, the true size, and the last byte is zero, so the
  // document's frame is sound and only a check of its contents can refuse it.
  std::string bad("\x08\x00\x00\x00\x42\x61\x00\x00", 8);
  dir_.Write("dump/shop/orders.bson", BSONBytes(Docs(2)) + bad);
  EXPECT_EQ(RunTool({"--objcheck", "--stopOnError"}), 1) << log_;
  EXPECT_TRUE(Logged("insertion error: invalid object: "));
}

// The target given as an absolute path (an argument, not an option, on this
// platform), and the tool's name in the handshake of every connection it
// opens: each connection handshakes once and authenticates once, so there are
// as many handshakes naming the tool as there are conversations.
TEST_F(EndToEnd, AbsoluteTargetAndTheToolsNameInEveryHandshake) {
  StartServer({"--enable-test-commands", "--auth", "--user", "admin/root:pw"});
  driver::DialInfo info{.addrs = {server_->Address()},
                        .timeout = std::chrono::seconds(5),
                        .direct = true,
                        .username = "root",
                        .password = "pw"};
  auto checker = driver::Dial(info);
  ASSERT_TRUE(checker) << checker.error().Text();
  // StartServer left a session without credentials in session_. It is replaced by the
  // authenticated one, which Count and Sent use from here on.
  session_.emplace(std::move(*checker));
  // Clears out the handshakes of the test's own connections, which do not carry the tool's name
  // and would upset the counts below.
  ClearSent();
  dir_.Write("dump/shop/orders.bson", BSONBytes(Docs(30)));
  dir_.Write("dump/logs/lines.bson", BSONBytes(Docs(3)));
  EXPECT_EQ(RunTool({"-u", "root", "-p", "pw", "-j", "2", dir_.Path() + "/dump"}), 0) << log_;
  EXPECT_EQ(Count("shop", "orders"), 30);
  EXPECT_EQ(Count("logs", "lines"), 3);

  size_t handshakes = 0;
  for (const auto& cmd : Sent("isMaster")) {
    const bson::Value* client = bson::Lookup(cmd, "client");
    if (!client) continue;  // a later isMaster, not a handshake
    ++handshakes;
    const bson::Value* app = bson::Lookup(*client->Get<bson::D>(), "application");
    ASSERT_NE(app, nullptr) << "a handshake without the application";
    const bson::Value* name = bson::Lookup(*app->Get<bson::D>(), "name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(*name->Get<std::string>(), "zarvorestore");
  }
  // Without this the equality below would also hold for 0 and 0, with nothing checked at all.
  EXPECT_GE(handshakes, 1u);
  EXPECT_EQ(handshakes, Sent("saslStart").size());
}

TEST_F(EndToEnd, OptionErrorsAndCommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{"-c", "x"}, 1, "Failed: cannot dump a collection without a specified database"},
      {{"--restoreDbUsersAndRoles", "-d", "admin"},
       1,
       "Failed: cannot use --restoreDbUsersAndRoles with the admin database"},
      {{"--oplogLimit", "5"}, 1, "Failed: cannot use --oplogLimit without --oplogReplay enabled"},
      {{"--numInsertionWorkersPerCollection=-1"},
       1,
       "Failed: cannot specify a negative number of insertion workers per collection"},
      {{"-"}, 1, "Failed: cannot restore from stdin without a specified collection"},
      {{"a", "b"}, 3, "too many positional arguments"},
      {{"--dir", "x", "x"}, 3, "cannot use both --dir and a positional argument to set the target directory"},
      {{"--nosuchoption"}, 3, "error parsing command line options: "},
      {{"--help", "a", "b"}, 0, ""},
      {{"dump"}, 1, "Failed: zarvorestore target 'dump' invalid: "},
  };
  // Status 3 is for a command line that cannot be parsed and comes with the hint about --help;
  // status 1 is for options that parse but cannot be used together or name a bad target. --help
  // wins over the surplus arguments and gives 0. An empty text matches whatever was logged. The
  // last case fails because this test writes no "dump".
  for (const auto& c : cases) {
    EXPECT_EQ(RunTool(c.args), c.status) << c.args[0] << "\n" << log_;
    EXPECT_TRUE(Logged(c.text)) << c.args[0] << "\n" << log_;
    if (c.status == 3) {
      EXPECT_TRUE(Logged("try 'zarvorestore --help' for more information"));
    }
  }
  EXPECT_EQ(RunTool({"--quiet", "-c", "x"}), 1);
  // --quiet silences even the failure message, so the exit status is all that tells of the error.
  EXPECT_EQ(log_, "");
}

TEST_F(EndToEnd, IndexesFromLegacyDefinitionsWithoutTheirVersion) {
  dir_.Write("dump/shop/orders.bson", BSONBytes(Docs(3)));
  dir_.Write(
      "dump/shop/system.indexes.bson",
      BSONBytes({{{"v", 1}, {"key", bson::D{{"b", 1}, {"a", -1}}}, {"name", "b_1_a_-1"}, {"ns", "shop.orders"}}}));
  EXPECT_EQ(RunTool({"--db", "copy", "dump/shop"}), 0) << log_;
  auto sent = Sent("createIndexes");
  ASSERT_EQ(sent.size(), 1u);
  const auto& index = *(*bson::Lookup(sent[0], "indexes")->Get<bson::A>())[0].Get<bson::D>();
  // The definition was dumped for shop.orders, but the run restores into "copy", so the namespace
  // inside the index has to be rewritten to the new database.
  EXPECT_EQ(*bson::Lookup(index, "ns"), bson::Value("copy.orders"));
  EXPECT_EQ(bson::Lookup(index, "v"), nullptr);
  EXPECT_EQ(*bson::Lookup(index, "key"), bson::Value(bson::D{{"b", 1}, {"a", -1}}));

  ASSERT_EQ(RunTool({"--noIndexRestore", "--db", "again", "dump/shop"}), 0);
  // The command log was not cleared, so it still holds the first run's command. A count that stays
  // at 1 means that the second run sent none.
  EXPECT_EQ(Sent("createIndexes").size(), 1u);
}

TEST_F(EndToEnd, OldServerWithoutCreateIndexesGetsLegacyInserts) {
  server_.reset();
  StartServer({"--wire-version", "1"});
  dir_.Write("dump/shop/orders.bson", BSONBytes(Docs(3)));
  dir_.Write("dump/shop/system.indexes.bson",
             BSONBytes({{{"v", 1}, {"key", bson::D{{"b", 1}}}, {"name", "b_1"}, {"ns", "shop.orders"}}}));
  EXPECT_EQ(RunTool({"-vv"}), 0) << log_;
  EXPECT_EQ(Count("shop", "orders"), 3);
  EXPECT_TRUE(Logged("\tmanually creating index b_1"));
  // On this server an index is made by inserting its definition into the database's system.indexes
  // collection, so the proof is the document found there, not a command.
  auto index = session_->C("shop", "system.indexes").Find(bson::D{{"name", "b_1"}}).One();
  ASSERT_TRUE(index) << index.error().Text();
  EXPECT_EQ(*bson::Lookup(*index, "ns"), bson::Value("shop.orders"));
}

TEST_F(EndToEnd, MetadataOptionsIndexesAndTheirVersion) {
  dir_.Write("dump/shop/orders.bson", BSONBytes(Docs(4)));
  // The namespaces say "old" although the folder is "shop": the database comes from the folder,
  // and the one in the metadata must not survive. The size is written as an extended JSON long and
  // has to reach the create command as a 64-bit integer.
  dir_.Write("dump/shop/orders.metadata.json", R"({"options":{"capped":true,"size":{"$numberLong":"1048576"}},)"
                                               R"("indexes":[{"v":2,"key":{"_id":1},"name":"_id_","ns":"old.orders"},)"
                                               R"({"v":2,"key":{"b":1,"a":-1},"name":"b_1_a_-1","ns":"old.orders"}]})");
  EXPECT_EQ(RunTool({"--keepIndexVersion"}), 0) << log_;
  EXPECT_EQ(Count("shop", "orders"), 4);
  auto created = Sent("create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], (bson::D{{"create", "orders"}, {"capped", true}, {"size", int64_t{1048576}}}));
  auto sent = Sent("createIndexes");
  ASSERT_EQ(sent.size(), 1u);
  for (const auto& v : *bson::Lookup(sent[0], "indexes")->Get<bson::A>()) {
    const auto& index = *v.Get<bson::D>();
    EXPECT_EQ(*bson::Lookup(index, "ns"), bson::Value("shop.orders"));
    EXPECT_EQ(*bson::Lookup(index, "v"), bson::Value(2));
  }

  // The log keeps the first run's commands, so this run's are at index 1. --drop makes the tool
  // create the collection again, now without options, and leaving out --keepIndexVersion removes
  // "v" from the indexes.
  EXPECT_EQ(RunTool({"--drop", "--noOptionsRestore"}), 0) << log_;
  created = Sent("create");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[1], (bson::D{{"create", "orders"}}));
  sent = Sent("createIndexes");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& v : *bson::Lookup(sent[1], "indexes")->Get<bson::A>()) {
    EXPECT_EQ(bson::Lookup(*v.Get<bson::D>(), "v"), nullptr);
  }
}

TEST_F(EndToEnd, WriteConcernReachesTheInserts) {
  server_.reset();
  StartServer({"--enable-test-commands", "--replSet", "rs0"});
  dir_.Write("dump/shop/orders.bson", BSONBytes(Docs(3)));
  EXPECT_EQ(RunTool({"--writeConcern", "{w: 1, j: true}"}), 0) << log_;
  EXPECT_EQ(Count("shop", "orders"), 3);
  auto inserts = Sent("insert");
  ASSERT_FALSE(inserts.empty());
  // Any insert of the run would do; the last one is taken. Sent strips only "lsid" and names that
  // begin with "$", so the write concern is still in the command.
  const bson::Value* wc = bson::Lookup(inserts.back(), "writeConcern");
  ASSERT_NE(wc, nullptr) << base::Sprintf("%v", bson::Value(inserts.back()));
  EXPECT_EQ(*bson::Lookup(*wc->Get<bson::D>(), "j"), bson::Value(true));
}

TEST_F(EndToEnd, DocumentValidationRefusesOldDocumentsUnlessBypassed) {
  // A collection whose validator (ages of 0 or more) came after some of its
  // documents: its dump holds documents that fail it.
  std::vector<bson::D> people;
  int valid = 0, firstInvalid = -1;
  for (int age : {0, 1, -1, 2, -2, 3}) {
    // The _id is the position in the list, so the first invalid _id equals the number of documents
    // before it. Ages 0, 1, -1, 2, -2, 3 give valid = 4 and firstInvalid = 2: passing over refused
    // documents leaves 4, stopping at the first leaves 2, and bypassing stores all 6.
    int id = static_cast<int>(people.size());
    if (age >= 0) ++valid;
    else if (firstInvalid < 0) firstInvalid = id;
    people.push_back({{"_id", id}, {"age", age}});
  }
  dir_.Write("dump/shop/people.bson", BSONBytes(people));
  dir_.Write("dump/shop/people.metadata.json", R"({"options":{"validator":{"age":{"$gte":0}}},"indexes":[]})");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> texts;
    int64_t count;
    bool bypass;
  } cases[] = {
      // Refused documents are logged and passed over.
      {{"--drop"}, 0, {"error: ", "Document failed validation", "\tdone\n"}, valid, false},
      // An ordered batch stops at the first refused document.
      {{"--drop", "--stopOnError", "--maintainInsertionOrder"},
       1,
       {"Failed: shop.people: error restoring from dump/shop/people.bson: insertion error: Document failed validation"},
       firstInvalid,
       false},
      {{"--drop", "--bypassDocumentValidation"}, 0, {"\tdone\n"}, static_cast<int64_t>(people.size()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Each case looks at its own commands only: without clearing, the creates of earlier cases
    // would add up and the size of 1 below would fail. The stored documents are reset by the
    // --drop in each case's arguments.
    ClearSent();
    EXPECT_EQ(RunTool(c.args), c.status) << log_;
    for (const auto& text : c.texts) EXPECT_TRUE(Logged(text)) << text << "\n" << log_;
    EXPECT_EQ(Logged("failed validation"), !c.bypass) << log_;
    EXPECT_EQ(Count("shop", "people"), c.count);
    // The collection keeps its validator either way.
    auto created = Sent("create");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(bson::Lookup(created[0], "validator"), nullptr) << base::Sprintf("%v", bson::Value(created[0]));
    auto inserts = Sent("insert");
    ASSERT_FALSE(inserts.empty());
    for (const auto& insert : inserts) {
      const bson::Value* bypass = bson::Lookup(insert, "bypassDocumentValidation");
      if (c.bypass) {
        ASSERT_NE(bypass, nullptr) << base::Sprintf("%v", bson::Value(insert));
        EXPECT_EQ(*bypass, bson::Value(true));
      } else {
        // Without the option the field has to be missing altogether; sending it as false would
        // fail here.
        EXPECT_EQ(bypass, nullptr) << base::Sprintf("%v", bson::Value(insert));
      }
    }
  }
}

}  // namespace
}  // namespace zarvorestore
