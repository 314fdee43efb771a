// Discovery against an in-process stand-in server: which collections become
// intents, with which output files, and what is refused before anything is
// written.
#include "zarvodump/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "testserver/test_client.h"
#include "zarvodump/names.h"

namespace zarvodump {
namespace {

// Dials the in-process server directly.
class loopbackConnector : public common::db::DBConnector {
 public:
  explicit loopbackConnector(uint16_t port) : port_(port) {}
  // The tool options have no say: the port given to the constructor fixes the address.
  base::Error Configure(const common::options::ToolOptions&) override { return {}; }
  std::expected<driver::Session, base::Error> GetNewSession() override {
    driver::DialInfo info;
    info.addrs = {"127.0.0.1:" + std::to_string(port_)};
    info.direct = true;
    return driver::Dial(info);
  }

 private:
  uint16_t port_;
};

// Gives each test a server of its own, with four small collections in "d" and one badly named
// collection in "odd". Discover then runs one database's discovery against it.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = loopbackConnector(server_.port).GetNewSession();
    ASSERT_TRUE(s) << s.error().Text();
    for (const char* c : {"a", "b", "skip", "tmp_1"}) {
      // "a" gets three documents and the others one, so that the sizes checked later differ.
      for (int i = 0; i < (c[0] == 'a' ? 3 : 1); ++i) ASSERT_FALSE(s->C("d", c).Insert(bson::D{{"_id", i}}));
    }
    // Kept in a database of its own, because one refused name ends the whole discovery of its
    // database.
    ASSERT_FALSE(s->C("odd", "x:y").Insert(bson::D{{"_id", 1}}));
  }
  // The intents discovered for db under settings, by collection name.
  std::map<std::string, common::intents::IntentPtr> Discover(const Settings& settings, const std::string& db,
                                                             base::Error* err) {
    common::db::SessionProvider provider(std::make_unique<loopbackConnector>(server_.port));
    common::intents::Manager manager;
    // The null archive leaves the choice between standard output and the dump directory to the
    // settings.
    IntentDiscovery discovery(settings, provider, manager, nullptr);
    *err = discovery.CreateIntentsForDatabase(db);
    std::map<std::string, common::intents::IntentPtr> out;
    // The map shares ownership of the intents, so they outlive the local manager. After an error
    // it holds those put before it.
    for (const auto& intent : manager.Intents()) out[intent->C] = intent;
    return out;
  }

  testserver::testing::InProcess server_;
  // Only a path: the tests expect that nothing exists there, so a leftover of this name would fail
  // them.
  std::filesystem::path out_ = std::filesystem::temp_directory_path() / "zarvodump_discovery_test_never_written";
};

TEST_F(Discovery, ExclusionsPathsAndSizesWithoutWritingAnything) {
  for (bool gzip : {false, true}) {
    Settings settings;
    settings.Out = out_.string();
    settings.Gzip = gzip;
    settings.ExcludedCollections = {"skip"};
    settings.ExcludedCollectionPrefixes = {"tmp_"};
    base::Error err;
    auto intents = Discover(settings, "d", &err);
    ASSERT_FALSE(err) << err.Text();
    // Of the four collections, "skip" falls to the exact name and "tmp_1" to the prefix, which
    // leaves "a" and "b".
    ASSERT_EQ(intents.size(), 2u) << gzip;
    ASSERT_TRUE(intents.count("a") && intents.count("b"));
    const std::string gz = gzip ? ".gz" : "";
    EXPECT_EQ(intents["a"]->Location, joinPath({out_.string(), "d", "a.bson"}) + gz);
    EXPECT_EQ(intents["a"]->MetadataLocation, joinPath({out_.string(), "d", "a.metadata.json"}) + gz);
    EXPECT_EQ(intents["a"]->Size, 3);
    EXPECT_EQ(intents["b"]->Size, 1);
    // Files are made when a copy opens them, not by discovery.
    EXPECT_FALSE(std::filesystem::exists(out_));
  }
}

TEST_F(Discovery, StandardOutputGetsTheDocumentsOnlyAndUnsafeNamesAreRefused) {
  {
    Settings settings;
    settings.Out = "-";
    base::Error err;
    auto intents = Discover(settings, "d", &err);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(intents.count("a"));
    EXPECT_TRUE(intents["a"]->BSONFile);
    // The documents have a file object but the metadata has none, as the two would mix in one
    // stream.
    EXPECT_FALSE(intents["a"]->MetadataFile);
    EXPECT_EQ(intents["a"]->Location, "");
  }
  {
    Settings settings;
    settings.Out = out_.string();
    base::Error err;
    auto intents = Discover(settings, "odd", &err);
    // The text right after the quoted name tells this refusal from the one for a path separator,
    // which goes on with "contains".
    EXPECT_NE(err.Text().find("\"odd.x:y\" can't be dumped to the filesystem"), std::string::npos) << err.Text();
    // "x:y" is refused inside NewIntent, before the manager is given anything.
    EXPECT_TRUE(intents.empty());
    EXPECT_FALSE(std::filesystem::exists(out_));
  }
}

}  // namespace
}  // namespace zarvodump
