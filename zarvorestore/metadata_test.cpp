/*
 * Checks the legacy index loader and the collection commands directly, without a full restore run,
 * files on disk or a real server. For the loader, bytes in memory are wrapped in an intent and
 * handed over in a manager; the test keeps its own pointer to the file and afterwards reads how
 * often it was opened and closed. For the commands, a fake server counts its listings and can
 * refuse connections. Between them the tests fix what is cached, how errors are worded and that
 * the file is closed on failure too.
 */
#include "zarvorestore/metadata.h"

#include <gtest/gtest.h>

#include <thread>

#include "zarvorestore/input_files.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::BSONBytes;
using testing::FakeServer;

// A data file over bytes in memory that records whether it was opened and
// closed again.
class MemoryFile : public common::intents::file {
 public:
  explicit MemoryFile(std::string data) : in_(std::move(data)) {}
  // Opening does not rewind: a second load would go on where the first stopped, so a file object
  // serves one load.
  base::Error Open() override {
    ++opens;
    return {};
  }
  base::Error Close() override {
    ++closes;
    return {};
  }
  int64_t Pos() override { return 0; }
  base::IoResult Write(std::string_view) override { return {0, ErrInvalidWrite()}; }
  base::IoResult Read(std::span<char> buf) override { return in_.Read(buf); }
  int opens = 0, closes = 0;

 private:
  base::StringReader in_;
};

// A manager holding one legacy index file for database db.
std::shared_ptr<common::intents::Manager> withIndexFile(const std::string& db, std::shared_ptr<MemoryFile> f) {
  auto manager = common::intents::CreateIntentManager();
  auto intent = std::make_shared<common::intents::Intent>(testing::NewIntent(db, "system.indexes"));
  // This path is what the loader's error messages name, as the damaged cases below expect.
  intent->Location = db + "/system.indexes.bson";
  intent->BSONFile = std::move(f);
  manager->Put(intent);
  return manager;
}

TEST(LoadIndexesFromBSON, DefinitionsPerCollectionInFileOrder) {
  auto file = std::make_shared<MemoryFile>(BSONBytes({
      {{"v", 1}, {"key", bson::D{{"_id", 1}}}, {"name", "_id_"}, {"ns", "test.a"}},
      {{"key", bson::D{{"b", 1}, {"a", -1}}}, {"name", "b_1_a_-1"}, {"ns", "test.a.dotted"}},
      {{"key", bson::D{{"x", 1}}}, {"name", "x_1"}, {"ns", "test.a"}},
  }));
  auto manager = withIndexFile("test", file);
  auto loaded = LoadIndexesFromBSON(*manager);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  const collectionIndexes& test = loaded->at("test");
  ASSERT_EQ(test.size(), 2u);
  const auto& a = test.at("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Key, (bson::D{{"_id", 1}}));
  EXPECT_EQ(a[0].Options.at("name"), bson::Value("_id_"));
  // The loader keeps "v"; dropping it is left to CreateIndexes, which knows whether versions are
  // to be kept.
  EXPECT_EQ(a[0].Options.at("v"), bson::Value(1));
  EXPECT_FALSE(a[0].Options.contains("key"));
  EXPECT_EQ(a[1].Options.at("name"), bson::Value("x_1"));
  // The key keeps its field order; the collection keeps its dots.
  EXPECT_EQ(test.at("a.dotted")[0].Key, (bson::D{{"b", 1}, {"a", -1}}));
  EXPECT_EQ(file->opens, 1);
  EXPECT_EQ(file->closes, 1);
}

// One damaged definition fails the whole load. In the cut case a complete definition comes first,
// yet the caller gets an error and not a partial result.
TEST(LoadIndexesFromBSON, DamagedDefinitionsFailAndTheFileIsClosed) {
  std::string good = BSONBytes({{{"key", bson::D{{"x", 1}}}, {"ns", "test.a"}}});
  struct Case {
    std::string name;
    std::string bytes;
    // Compared as a prefix, since the cut case leaves the reader's own message after it open.
    std::string error;
  } cases[] = {
      {"no namespace", BSONBytes({{{"key", bson::D{{"x", 1}}}, {"name", "x_1"}}}),
       "error scanning system.indexes: an index definition in test/system.indexes.bson has no text namespace"},
      {"a number as namespace", BSONBytes({{{"key", bson::D{{"x", 1}}}, {"ns", 5}}}),
       "error scanning system.indexes: an index definition in test/system.indexes.bson has no text namespace"},
      {"cut short", good + good.substr(0, good.size() - 3), "error scanning system.indexes: "},
  };
  for (const auto& c : cases) {
    auto file = std::make_shared<MemoryFile>(c.bytes);
    auto loaded = LoadIndexesFromBSON(*withIndexFile("test", file));
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(loaded.error().Text().starts_with(c.error)) << c.name << ": " << loaded.error().Text();
    EXPECT_EQ(file->closes, 1) << c.name;
  }
}

// The restore routines ask at once: the database is listed once and every
// answer comes from that listing.
TEST(CollectionCommands, ExistenceIsListedOncePerDatabaseForAllRoutines) {
  auto server = std::make_shared<FakeServer>();
  server->Create("d.present");
  server->Create("other.x");
  CollectionCommands commands(*server, false);
  constexpr int kRoutines = 8;
  std::vector<std::thread> routines;
  // Each thread writes its own int, so no lock is needed. -1 means no answer was stored and -2
  // that the call failed; neither can equal the expected 0 or 1.
  std::vector<int> answers(kRoutines, -1);
  for (int i = 0; i < kRoutines; ++i) {
    routines.emplace_back([&, i] {
      // Odd routines ask for the present collection and even ones for the absent one, so the right
      // answer for routine i is i % 2: routine 3 gets 1, routine 4 gets 0.
      auto exists = commands.CollectionExists(testing::NewIntent("d", i % 2 ? "present" : "absent"));
      answers[i] = exists ? static_cast<int>(*exists) : -2;
    });
  }
  for (auto& t : routines) t.join();
  for (int i = 0; i < kRoutines; ++i) EXPECT_EQ(answers[i], i % 2) << "routine " << i;
  // Holds only if the first routine fills the list while the others wait; checking and listing
  // under separate locks could list twice.
  EXPECT_EQ(server->listings, 1);
  // A collection made later is not seen: the listing is kept.
  server->Create("d.absent");
  EXPECT_FALSE(*commands.CollectionExists(testing::NewIntent("d", "absent")));
  EXPECT_TRUE(*commands.CollectionExists(testing::NewIntent("other", "x")));
  // The second listing is for "other"; asking about d.absent again caused none.
  EXPECT_EQ(server->listings, 2);
}

TEST(CollectionCommands, NoSessionIsAConnectionError) {
  auto server = std::make_shared<FakeServer>();
  server->dialError = base::NewError("connection refused");
  CollectionCommands commands(*server, false);
  common::intents::Intent intent = testing::NewIntent("d", "c");
  const std::string want = "error establishing connection: error connecting to db server: connection refused";
  auto exists = commands.CollectionExists(intent);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().Text(), want);
  EXPECT_EQ(commands.CreateCollection(intent, {}).Text(), want);
  EXPECT_EQ(commands.DropCollection(intent).Text(), want);
  // A single blank definition is enough: having no name or key, it must still end in the
  // connection error.
  std::vector<IndexDocument> indexes(1);
  EXPECT_EQ(commands.CreateIndexes(intent, indexes).Text(), want);
}

}  // namespace
}  // namespace zarvorestore
