// The metadata steps of a collection's restore as the server sees them:
// legacy and metadata indexes, the existence cache, the create command and
// the metadata file's options.
#include <gtest/gtest.h>

#include "common/util/util.h"
#include "zarvorestore/testing_run.h"

namespace zarvorestore {
namespace {

using testing::BSONBytes;
using testing::Docs;
using testing::LogCapture;
using testing::TempDir;
using testing::TestRun;

// Two definitions that differ in collection, key shape and name, so a test can tell which one was
// sent. The second collection has a dot in its own name, and both carry "v" and "ns", the two
// fields that index creation changes.
std::string legacyIndexes(const std::string& db) {
  return BSONBytes({
      {{"v", 1}, {"key", bson::D{{"_id", 1}}}, {"name", "_id_"}, {"ns", db + ".a"}},
      {{"v", 1}, {"key", bson::D{{"b", 1}, {"a", -1}}}, {"name", "b_1_a_-1"}, {"ns", db + ".a.dotted"}},
  });
}

// The dump has data for a.dotted alone, so just the second legacy definition may be sent. Its
// "test.a.dotted" has to be cut at the first dot to find the collection, then rebuilt as
// "other.a.dotted" because -d renames the database.
TEST(Indexes, LegacyDefinitionsAreSentWithTheTargetNamespace) {
  for (bool keepVersion : {false, true}) {
    TempDir dir;
    dir.Write("dump/test/a.dotted.bson", BSONBytes(Docs(1)));
    dir.Write("dump/test/system.indexes.bson", legacyIndexes("test"));
    std::vector<std::string> args = {"-d", "other", "--dir=" + dir.Path("dump/test")};
    if (keepVersion) args.push_back("--keepIndexVersion");
    TestRun run(args);
    LogCapture log;
    ASSERT_FALSE(run.restore.Restore());
    EXPECT_TRUE(log.Has("no metadata; falling back to system.indexes"));
    auto sent = run.server->Commands("createIndexes");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].db, "other");
    const auto& list = *bson::Lookup(sent[0].doc, "indexes")->Get<bson::A>();
    ASSERT_EQ(list.size(), 1u);
    const auto& index = *list[0].Get<bson::D>();
    EXPECT_EQ(*bson::Lookup(index, "ns"), bson::Value("other.a.dotted"));
    // "v" is present exactly when the flag was given; the second run of the loop covers the kept
    // case.
    EXPECT_EQ(bson::Lookup(index, "v") != nullptr, keepVersion);
    // The key is held apart from the other fields and goes in last. It must stay an ordered
    // document: {b: 1, a: -1} and {a: -1, b: 1} are different indexes.
    EXPECT_EQ(index.back().key, "key");
    EXPECT_EQ(*index.back().value.Get<bson::D>(), (bson::D{{"b", 1}, {"a", -1}}));
  }
}

// When the server lacks createIndexes, the definitions become plain documents in the database's
// system.indexes collection, which is why the result is looked up with Docs and not with Commands.
// The definition for a.dotted is left out, since the dump has no such collection.
TEST(Indexes, OldServerGetsTheIndexesInsertedOneByOne) {
  TempDir dir;
  dir.Write("dump/test/a.bson", BSONBytes(Docs(1)));
  dir.Write("dump/test/system.indexes.bson", legacyIndexes("test"));
  TestRun run({"--dir=" + dir.Path("dump")});
  // Has to be set before Restore runs, as the fallback is chosen while the indexes are being
  // created.
  run.server->noCreateIndexes = true;
  LogCapture log;
  ASSERT_FALSE(run.restore.Restore());
  auto inserted = run.server->Docs("test.system.indexes");
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(*bson::Lookup(inserted[0], "name"), bson::Value("_id_"));
  EXPECT_EQ(*bson::Lookup(inserted[0], "ns"), bson::Value("test.a"));
  EXPECT_TRUE(log.Has("\tcreateIndexes command not supported, attemping legacy index insertion"));
  EXPECT_TRUE(log.Has("\tmanually creating index _id_"));
}

TEST(Indexes, NoIndexRestoreAndTheNamespaceLimit) {
  TempDir dir;
  dir.Write("dump/test/a.bson", BSONBytes(Docs(1)));
  dir.Write("dump/test/system.indexes.bson", legacyIndexes("test"));
  TestRun skip({"--noIndexRestore", "--dir=" + dir.Path("dump")});
  ASSERT_FALSE(skip.restore.Restore());
  EXPECT_TRUE(skip.server->Commands("createIndexes").empty());

  // "d.a.$" is 5 bytes: a name of 122 bytes reaches 127 exactly.
  for (size_t nameLength : {122u, 123u}) {
    // A new server for each length, so the check that nothing was sent cannot be upset by the
    // command of the accepted 122-byte name.
    auto server = std::make_shared<testing::FakeServer>();
    CollectionCommands commands(*server, false);
    common::intents::Intent intent = testing::NewIntent("d", "a");
    std::vector<IndexDocument> indexes(1);
    // The limit applies to database, collection and index name together: 5 + 122 = 127 bytes
    // passes, 5 + 123 = 128 is refused. The name is read from the options map.
    indexes[0].Options["name"] = std::string(nameLength, 'n');
    indexes[0].Key = {{"x", 1}};
    base::Error err = commands.CreateIndexes(intent, indexes);
    if (nameLength == 122) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), "cannot restore index with namespace 'd.a.$" + std::string(nameLength, 'n') +
                                "': namespace is too long (max size is 127 bytes)");
      EXPECT_TRUE(server->Commands("createIndexes").empty());  // nothing was sent
    }
  }
}

// An empty listing is not remembered, so a database that gains its first collection later is still
// noticed. A listing with names in it is final.
TEST(Collections, ExistenceIsCachedPerDatabaseButEmptyListingsAreAskedAgain) {
  auto server = std::make_shared<testing::FakeServer>();
  CollectionCommands commands(*server, false);
  server->Create("full.x");
  common::intents::Intent x = testing::NewIntent("full", "x"), y = testing::NewIntent("full", "y"),
                          e = testing::NewIntent("empty", "z");
  EXPECT_TRUE(*commands.CollectionExists(x));
  EXPECT_FALSE(*commands.CollectionExists(y));
  // The question about y was answered from the listing made for x, although the answer was no.
  EXPECT_EQ(server->listings, 1);
  EXPECT_FALSE(*commands.CollectionExists(e));
  server->Create("empty.z");
  EXPECT_TRUE(*commands.CollectionExists(e));
  // One listing for "full" and two for "empty": the first of those two found nothing, so the
  // second question went to the server again.
  EXPECT_EQ(server->listings, 3);
}

TEST(Collections, CreateCommandKeepsOptionOrderAndReportsFailures) {
  auto server = std::make_shared<testing::FakeServer>();
  CollectionCommands commands(*server, false);
  common::intents::Intent intent = testing::NewIntent("d", "c");
  // "capped" appears twice on purpose. Going through a map would drop one of them and sort the
  // rest, and the comparison below would fail.
  bson::D options{{"capped", true}, {"size", 4096}, {"capped", true}};
  ASSERT_FALSE(commands.CreateCollection(intent, options));
  auto sent = server->Commands("create");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].doc, (bson::D{{"create", "c"}, {"capped", true}, {"size", 4096}, {"capped", true}}));
  // The collection exists from the first call, so the server refuses this one; its message comes
  // back behind a prefix that names the command.
  EXPECT_EQ(commands.CreateCollection(intent, {}).Text(), "error running create command: collection already exists");
  // Set after commands have already succeeded: a later call must still report that it could not
  // get a connection, with both prefixes in front of the cause.
  server->dialError = base::NewError("no reachable servers");
  EXPECT_EQ(commands.DropCollection(intent).Text(),
            "error establishing connection: error connecting to db server: no reachable servers");
}

// Only the first dot separates, so "test.foo.bar" gives "foo.bar". A name without a dot comes back
// whole, and so does ".foo", where the dot is at position 0 and there is no database part to
// remove.
TEST(Metadata, StripDBFromNamespace) {
  struct Case {
    std::string in, out;
  } cases[] = {{"test.foo", "foo"}, {"test.foo.bar", "foo.bar"}, {"test.", ""}, {"foo", "foo"}, {".foo", ".foo"}};
  for (const auto& c : cases) EXPECT_EQ(stripDBFromNS(c.in), c.out) << c.in;
}

// An empty metadata file is not an error and does not skip the create command: the collection is
// made with its name as the sole field, and the log still speaks of options from metadata.
TEST(Metadata, EmptyFileMeansNoOptionsAndNoIndexes) {
  TempDir dir;
  dir.Write("dump/test/a.bson", BSONBytes(Docs(1)));
  dir.Write("dump/test/a.metadata.json", "");
  TestRun run({"--dir=" + dir.Path("dump")});
  LogCapture log;
  ASSERT_FALSE(run.restore.Restore());
  auto sent = run.server->Commands("create");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].doc, (bson::D{{"create", "a"}}));
  EXPECT_TRUE(log.Has("reading metadata for test.a from " + dir.Path("dump/test/a.metadata.json")));
  EXPECT_TRUE(log.Has("creating collection test.a using options from metadata"));
}

}  // namespace
}  // namespace zarvorestore

namespace zarvorestore {
namespace {

// Mixes the cases the tests below need: a repeated option, $-key and shell forms of numbers, "v"
// fields, and an "ns" that names another namespace than the one restored to.
const char kMetadata[] =
    R"({"options":{"capped":true,"size":{"$numberLong":"4096"},"capped":true},)"
    R"("indexes":[{"v":1,"key":{"_id":1},"name":"_id_","ns":"old.a"},)"
    R"({"v":2,"key":{"b":{"$numberLong":"1"},"a":NumberInt(-1)},"name":"b_1_a_-1","ns":"old.a","sparse":true}]})";

TEST(Metadata, OptionsKeepTheirOrderAndIndexKeysTheirTypes) {
  auto meta = MetadataFromJSON(kMetadata);
  ASSERT_TRUE(meta) << meta.error().Text();
  ASSERT_TRUE(meta->Options);
  // The $numberLong text "4096" becomes a 64-bit integer, and both "capped" entries survive in
  // their places.
  EXPECT_EQ(*meta->Options, (bson::D{{"capped", true}, {"size", int64_t{4096}}, {"capped", true}}));
  ASSERT_EQ(meta->Indexes.size(), 2u);
  const IndexDocument& compound = meta->Indexes[1];
  EXPECT_EQ(compound.Key, (bson::D{{"b", int64_t{1}}, {"a", int32_t{-1}}}));
  EXPECT_FALSE(compound.Options.contains("key"));
  EXPECT_EQ(compound.Options.at("name"), bson::Value("b_1_a_-1"));
  EXPECT_EQ(compound.Options.at("sparse"), bson::Value(true));

  // Without an "options" field the optional stays unset, which a caller can tell apart from an
  // options document that is empty.
  auto noOptions = MetadataFromJSON(R"({"indexes":[]})");
  ASSERT_TRUE(noOptions);
  EXPECT_FALSE(noOptions->Options);
}

// A value that no database value stands for fails; a $-key document with
// values its form refuses is data (the dump writes such documents as they
// are), so it stays a document.
TEST(Metadata, DecoderAndConverterErrors) {
  EXPECT_FALSE(MetadataFromJSON(R"({"indexes":[)"));
  auto badOption = MetadataFromJSON(R"({"options":{"x":{"y":ObjectId("not hex")}},"indexes":[]})");
  ASSERT_FALSE(badOption);
  // The wording depends on where conversion failed: under the options it names 'options', inside
  // an index key it names the key's field, and for other index fields it names none.
  EXPECT_EQ(badOption.error().Text(),
            "extended json in 'options': expected ObjectId to contain 24 hexadecimal characters");
  auto badKey = MetadataFromJSON(R"({"indexes":[{"key":{"a":BinData(0,"!!")},"name":"a"}]})");
  ASSERT_FALSE(badKey);
  EXPECT_TRUE(badKey.error().Text().starts_with("extended json in 'a' field: ")) << badKey.error().Text();
  // The bad value is second in a list, so this also shows that conversion goes into lists and past
  // an element it accepts.
  auto badField = MetadataFromJSON(R"({"indexes":[{"key":{"a":1},"name":"a","x":[Date(1),ObjectId("")]}]})");
  ASSERT_FALSE(badField);
  EXPECT_EQ(badField.error().Text(), "extended json error: expected ObjectId to contain 24 hexadecimal characters");
  // The key's type is checked while decoding, so this is a json error and not an extended json
  // one.
  auto keyNotADocument = MetadataFromJSON(R"({"indexes":[{"key":"a","name":"a"}]})");
  ASSERT_FALSE(keyNotADocument);
  EXPECT_EQ(keyNotADocument.error().Text(), "json: cannot unmarshal string into value of type bson.D");

  auto data = MetadataFromJSON(
      R"({"options":{"x":{"$date":"not a date"}},"indexes":[{"key":{"a":{"$numberLong":1}},"name":"a"}]})");
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data->Options, (bson::D{{"x", bson::D{{"$date", "not a date"}}}}));
  EXPECT_EQ(data->Indexes[0].Key, (bson::D{{"a", bson::D{{"$numberLong", 1}}}}));
}

// --noOptionsRestore affects the create command alone; the indexes and the documents are restored
// in both runs.
TEST(Metadata, CollectionIsCreatedWithItsOptionsAndIndexes) {
  for (bool noOptions : {false, true}) {
    TempDir dir;
    dir.Write("dump/new/a.bson", BSONBytes(Docs(2)));
    dir.Write("dump/new/a.metadata.json", kMetadata);
    std::vector<std::string> args = {"--dir=" + dir.Path("dump")};
    if (noOptions) args.push_back("--noOptionsRestore");
    TestRun run(args);
    LogCapture log;
    ASSERT_FALSE(run.restore.Restore());
    auto created = run.server->Commands("create");
    ASSERT_EQ(created.size(), 1u);
    if (noOptions) {
      EXPECT_EQ(created[0].doc, (bson::D{{"create", "a"}}));
      EXPECT_TRUE(log.Has("creating collection new.a with no collection options"));
    } else {
      EXPECT_EQ(created[0].doc,
                (bson::D{{"create", "a"}, {"capped", true}, {"size", int64_t{4096}}, {"capped", true}}));
    }
    // Both definitions, the one on _id included, travel in a single command.
    auto sent = run.server->Commands("createIndexes");
    ASSERT_EQ(sent.size(), 1u);
    const auto& list = *bson::Lookup(sent[0].doc, "indexes")->Get<bson::A>();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& v : list) {
      const auto& index = *v.Get<bson::D>();
      // "old.a" from the file is replaced by the namespace restored to, and "v" is dropped because
      // --keepIndexVersion was not given.
      EXPECT_EQ(*bson::Lookup(index, "ns"), bson::Value("new.a"));
      EXPECT_EQ(bson::Lookup(index, "v"), nullptr);
    }
    EXPECT_EQ(run.server->Docs("new.a").size(), 2u);
  }
}

}  // namespace
}  // namespace zarvorestore
