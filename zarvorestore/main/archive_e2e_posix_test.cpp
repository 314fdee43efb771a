// End-to-end tests of archive streams: the built zarvorestore against the
// stand-in server, reading an archive from a file, a directory or standard input.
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

// An archive of shop.orders (interleaved with shop.items), legacy index
// definitions for orders, and a muted-by-filter database.
std::string ShopArchive() {
  common::archive::testing::ArchiveWriter w;
  w.prelude.Header.ConcurrentCollections = 2;
  w.Entry("shop", "system.indexes").Entry("shop", "orders").Entry("shop", "items").WritePrelude();
  w.Data("shop", "system.indexes",
         {*bson::Marshal(bson::D{{"v", 1}, {"key", bson::D{{"b", 1}}}, {"name", "b_1"}, {"ns", "shop.orders"}})});
  w.End("shop", "system.indexes");
  for (int i = 0; i < 10; ++i) {
    std::vector<std::string> orders, items;
    for (const auto& d : Docs(100, 100 * i)) orders.push_back(*bson::Marshal(d));
    for (const auto& d : Docs(3, 3 * i)) items.push_back(*bson::Marshal(d));
    w.Data("shop", "orders", orders).Data("shop", "items", items);
  }
  w.End("shop", "orders").End("shop", "items");
  return w.out;
}

TEST_F(EndToEnd, ArchiveFromAFileADirectoryAndStandardInput) {
  const std::string stream = ShopArchive();
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  dir_.Write("plain.archive", stream);
  dir_.Write("packed/archive.gz", testing::Gzip(stream));
  const Case cases[] = {
      {{"--drop", "--archive=plain.archive"}, ""},
      {{"--drop", "--gzip", "--archive=packed"}, ""},
      {{"--drop", "--archive"}, stream},
      {{"--drop", "--gzip", "--archive=-"}, testing::Gzip(stream)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ASSERT_EQ(RunTool(c.args, c.input), 0) << log_;
    EXPECT_EQ(Count("shop", "orders"), 1000);
    EXPECT_EQ(Count("shop", "items"), 30);
    EXPECT_FALSE(testing::StringSliceHas(Collections("shop"), "system.indexes"));
    auto sent = Sent("createIndexes");
    ASSERT_FALSE(sent.empty());
    const auto& index = *(*bson::Lookup(sent.back(), "indexes")->Get<bson::A>())[0].Get<bson::D>();
    EXPECT_EQ(*bson::Lookup(index, "key"), bson::Value(bson::D{{"b", 1}}));
    EXPECT_TRUE(Logged("\tdone\n"));
  }
}

TEST_F(EndToEnd, ArchiveMetadataGivesOptionsAndIndexes) {
  common::archive::testing::ArchiveWriter w;
  w.Entry("shop", "orders",
          R"({"options":{"capped":true,"size":{"$numberLong":"1048576"}},)"
          R"("indexes":[{"v":2,"key":{"_id":1},"name":"_id_","ns":"old.orders"},)"
          R"({"v":2,"key":{"b":1,"a":-1},"name":"b_1_a_-1","ns":"old.orders"}]})")
      .WritePrelude();
  std::vector<std::string> docs;
  for (const auto& d : Docs(5)) docs.push_back(*bson::Marshal(d));
  w.Data("shop", "orders", docs).End("shop", "orders");
  dir_.Write("meta.archive", w.out);

  ASSERT_EQ(RunTool({"--archive=meta.archive"}), 0) << log_;
  EXPECT_EQ(Count("shop", "orders"), 5);
  auto created = Sent("create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], (bson::D{{"create", "orders"}, {"capped", true}, {"size", int64_t{1048576}}}));
  auto sent = Sent("createIndexes");
  ASSERT_EQ(sent.size(), 1u);
  const auto& indexes = *bson::Lookup(sent[0], "indexes")->Get<bson::A>();
  ASSERT_FALSE(indexes.empty());
  bool found = false;
  for (const auto& v : indexes) {
    const auto& index = *v.Get<bson::D>();
    EXPECT_EQ(*bson::Lookup(index, "ns"), bson::Value("shop.orders"));
    EXPECT_EQ(bson::Lookup(index, "v"), nullptr);  // dropped without --keepIndexVersion
    found |= *bson::Lookup(index, "name") == bson::Value("b_1_a_-1");
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(Logged("\tdone\n"));
}

TEST_F(EndToEnd, DamagedArchivesFailWithoutHanging) {
  const std::string stream = ShopArchive();
  std::string badMagic = stream;
  badMagic[0] = 'x';
  std::string badSum = stream;
  // The last end block's checksum: its int64 value sits right before the
  // closing null byte of its header and the terminator.
  badSum[badSum.size() - 4 - 2] ^= 1;
  struct Case {
    std::string name, stream, text;
  };
  const Case cases[] = {
      {"bad magic", badMagic, "Failed: stream or file does not appear to be a zarvodump archive"},
      {"cut", stream.substr(0, stream.size() * 2 / 3),
       "Failed: corruption found in archive; ParserConsumer.BodyBSON() ( corruption found in archive; read bson"},
      {"checksum", badSum,
       "Failed: corruption found in archive; ParserConsumer.HeaderBSON() ( CRC mismatch for "
       "namespace shop.items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunTool({"--archive"}, c.stream), 1) << log_;
    EXPECT_TRUE(Logged(c.text)) << log_;
    EXPECT_FALSE(Logged("\tdone\n"));
  }
}

}  // namespace
}  // namespace zarvorestore
