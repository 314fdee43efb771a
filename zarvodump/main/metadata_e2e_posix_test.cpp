// End-to-end tests of collection metadata through the built tools: what
// zarvodump writes for a collection's options and indexes, zarvorestore
// creates again on another stand-in server; and the names that the users
// and roles of one database refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/bson/codec.h"
#include "zarvodump/main/testing_tool.h"

namespace zarvodump {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::Server;
using testing::TempDir;

const std::string kDump = ZARVODUMP_BINARY;
const std::string kRestore = ZARVORESTORE_BINARY;

// The first batch of a listing command's cursor.
bson::A firstBatch(Server& server, const std::string& db, const bson::D& cmd) {
  auto reply = server.S().Run(db, cmd);
  EXPECT_TRUE(reply) << reply.error().Text();
  if (!reply) return {};
  const bson::Value* cursor = bson::Lookup(*reply, "cursor");
  const bson::Value* batch =
      cursor && cursor->Get<bson::D>() ? bson::Lookup(*cursor->Get<bson::D>(), "firstBatch") : nullptr;
  return batch && batch->Get<bson::A>() ? *batch->Get<bson::A>() : bson::A{};
}

// The collection's options as listed.
bson::D listedOptions(Server& server, const std::string& db, const std::string& c) {
  for (const auto& v :
       firstBatch(server, db, {{"listCollections", 1}, {"filter", bson::D{{"name", c}}}, {"cursor", bson::D{}}})) {
    const bson::Value* options = bson::Lookup(*v.Get<bson::D>(), "options");
    if (options && options->Get<bson::D>()) return *options->Get<bson::D>();
  }
  ADD_FAILURE() << "no collection " << db << "." << c;
  return {};
}

// The collection's indexes by name, each as its bytes with its top-level
// fields in name order (the restore sends them in no fixed order); nested
// documents, the key among them, keep theirs.
std::map<std::string, std::string> listedIndexes(Server& server, const std::string& db, const std::string& c) {
  std::map<std::string, std::string> out;
  for (const auto& v : firstBatch(server, db, {{"listIndexes", c}, {"cursor", bson::D{}}})) {
    std::map<std::string, bson::Value> fields;
    for (const auto& e : *v.Get<bson::D>()) fields.insert_or_assign(e.key, e.value);
    bson::D sorted;
    for (auto& [k, val] : fields) sorted.push_back({k, val});
    out[*fields.at("name").Get<std::string>()] = *bson::Marshal(sorted);
  }
  return out;
}

// Each row once made the dump fail, or wrote a metadata file that the
// restore refused or read back as something else.
TEST(Metadata, OptionsAndIndexesRestoreAsTheyWereDumped) {
  const bson::Decimal128 oneFifty{150, 0x3040000000000000ull - (uint64_t{2} << 49)};
  struct Case {
    const char* what;
    bson::D options;
    bson::D index;  // besides key {a: 1} and name "a_1"
  };
  const Case cases[] = {
      {"regex flag x in the options", {{"note", bson::Regex{"a b # c", "x"}}}, {}},
      {"regex flags l and u in an index", {}, {{"partialFilterExpression", bson::D{{"a", bson::Regex{"\\w", "lu"}}}}}},
      {"a date before year 0",
       {{"note", bson::DateTime{-62198755200001}}},
       {{"since", bson::DateTime{-62167219200001}}}},
      {"a decimal in the options", {{"note", bson::D{{"limit", oneFifty}}}}, {}},
      {"a symbol in an index", {}, {{"partialFilterExpression", bson::D{{"a", bson::Symbol{"s"}}}}}},
      {"a decimal in an index", {}, {{"weights", bson::D{{"a", oneFifty}}}}},
      {"a document with a $-key as data", {{"note", bson::D{{"$oid", 4}}}}, {{"extra", bson::D{{"$date", "soon"}}}}},
      {"an index field differing from key only in case", {}, {{"kEy", bson::D{{"b", 1}}}}},
      {"such a field holding a text", {}, {{"KEY", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server source;
    ASSERT_TRUE(source.ok());
    bson::D create{{"create", "c"}};
    create.insert(create.end(), c.options.begin(), c.options.end());
    source.Command("d", create);
    bson::D index{{"key", bson::D{{"a", 1}}}, {"name", "a_1"}};
    index.insert(index.end(), c.index.begin(), c.index.end());
    source.Command("d", {{"createIndexes", "c"}, {"indexes", bson::A{bson::Value(index)}}});
    source.Insert("d", "c", {{"_id", 1}});

    TempDir dir;
    Program dump(kDump, {"--port", source.Port(), "-d", "d"}, dir.Path());
    if (dump.Wait() != 0) {
      ADD_FAILURE() << dump.Err();
      continue;
    }

    Server target;
    ASSERT_TRUE(target.ok());
    Program restore(kRestore, {"--port", target.Port(), "dump"}, dir.Path());
    if (restore.Wait() != 0) {
      ADD_FAILURE() << restore.Err();
      continue;
    }
    EXPECT_EQ(bson::Value(listedOptions(target, "d", "c")), bson::Value(listedOptions(source, "d", "c")));
    EXPECT_EQ(listedIndexes(target, "d", "c"), listedIndexes(source, "d", "c"));
    EXPECT_EQ(target.All("d", "c").size(), 1u);
  }
}

// With --dumpDbUsersAndRoles a database's own folder is checked before any
// collection is named: the refusal names the database alone.
TEST(Metadata, UsersAndRolesRefusalsNameTheDatabaseAlone) {
  struct Case {
    std::string db;
    std::string reason;
  };
  const Case cases[] = {
      {"..", "\"..\" can't be dumped to the filesystem: "},
      {"x.", "\"x.\" can't be dumped to the filesystem: "},
      {"CON", "\"CON\" can't be dumped to the filesystem: "},
      {"a\\b", "\"a\\b\" contains a path separator '\\' and can't be dumped to the filesystem"},
  };
  Server server({"--user", "admin/root:pw"});  // an auth-schema version for --dumpDbUsersAndRoles
  ASSERT_TRUE(server.ok());
  for (const auto& c : cases) {
    TempDir dir;
    Program p(kDump, {"--port", server.Port(), "-d", c.db, "--dumpDbUsersAndRoles"}, dir.Path());
    EXPECT_EQ(p.Wait(), 1) << c.db;
    std::string last = p.Err().substr(p.Err().rfind('\t') + 1);
    EXPECT_TRUE(last.starts_with("Failed: " + c.reason)) << last;
    EXPECT_TRUE(fs::is_empty(dir.Path())) << c.db;
  }
}

}  // namespace
}  // namespace zarvodump
