// Collection and index listings against the stand-in server, in the forms of
// every server age: listing commands continued by getMore (wire 6), by the
// legacy GET_MORE (wire 3), and the catalogue collections (wire 2).
#include "common/db/listing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "common/auth/system_version.h"
#include "common/log/log.h"
#include "testserver/harness.h"

namespace common::db {
namespace {

using namespace std::chrono_literals;

// Lets detail-level lines through, since the fallback messages are logged at that level.
struct DetailLevel : log::VerbosityLevel {
  bool IsQuiet() const override { return false; }
  int Level() const override { return log::VerbosityDetail; }
};

// Captures the global logger's lines for one test.
class LogCapture {
 public:
  // The global logger is given pointers to this object's members, so just one capture should be
  // active at a time.
  LogCapture() {
    log::Global().SetWriter(&out_);
    log::Global().SetVerbosity(&level_);
  }
  ~LogCapture() {
    // Detaches the logger before the members it points to are destroyed.
    log::Global().SetVerbosity(nullptr);
    log::Global().SetWriter(nullptr);
  }
  bool Has(std::string_view message) const { return out_.str().find(message) != std::string::npos; }

 private:
  base::StringWriter out_;
  DetailLevel level_;
};

testserver::Process Start(std::vector<std::string> args = {}) {
  auto server = testserver::Process::Start(args);
  if (!server) ADD_FAILURE() << server.error().Text();
  return std::move(*server);
}

driver::Session Connect(const testserver::Process& server) {
  driver::DialInfo info;
  info.addrs = {server.Address()};
  info.direct = true;
  info.timeout = 5s;
  auto s = driver::Dial(info);
  if (!s) ADD_FAILURE() << s.error().Text();
  return std::move(*s);
}

// ASSERT_TRUE needs a void function and returns from this helper only; the calling test goes on
// after a failure.
void Must(const std::expected<bson::D, base::Error>& r) { ASSERT_TRUE(r) << r.error().Text(); }

// More collections than one listing batch holds, a capped one with options,
// and a second index on c000.
constexpr int kCollections = 130;
// Pads to three digits, so 7 gives "c007".
std::string CollName(int i) { return base::Sprintf("c%03d", i); }

// Leaves database d with 131 collections: c000 to c129, made by the first insert into each, and
// the capped one made by an explicit command.
void Seed(driver::Session& s) {
  for (int i = 0; i < kCollections; ++i) ASSERT_FALSE(s.C("d", CollName(i)).Insert(bson::D{{"_id", i}}));
  Must(s.Run("d", bson::D{{"create", "cap"}, {"capped", true}, {"size", 4096}}));
  Must(s.Run("d", bson::D{{"createIndexes", "c000"},
                          {"indexes", bson::A{bson::D{{"key", bson::D{{"a", 1}}}, {"name", "a_1"}}}}}));
}

// Next returns false both at the end and on a failure, so the error is checked once the loop is
// over.
std::vector<bson::D> ReadAll(driver::Cursor& c) {
  std::vector<bson::D> out;
  bson::D doc;
  while (c.Next(doc)) out.push_back(doc);
  EXPECT_FALSE(c.Err()) << c.Err().Text();
  return out;
}

// Gives an empty string when the name is absent or not a text, so a bad entry shows up as a
// mismatch rather than a crash.
std::string NameOf(const bson::D& d) {
  const bson::Value* v = bson::Lookup(d, "name");
  return v && v->Get<std::string>() ? *v->Get<std::string>() : "";
}

// Seeds the same data on a fresh server for each wire version and expects the same answers, apart
// from the form of the names and the logged fallback lines.
TEST(Listing, EveryServerAgeListsTheSameCollectionsOptionsAndIndexes) {
  std::set<std::string> want;
  for (int i = 0; i < kCollections; ++i) want.insert(CollName(i));
  want.insert("cap");
  for (int wire : {2, 3, 6}) {
    SCOPED_TRACE(base::Sprintf("wire version %v", wire));
    // A new capture for each version keeps the fallback lines of wire 2 from being found in the
    // later rounds.
    LogCapture log;
    testserver::Process server = Start({"--wire-version", std::to_string(wire)});
    driver::Session s = Connect(server);
    Seed(s);
    // Of the three versions only wire 2 takes the catalogue path; 3 and 6 both know the listing
    // commands and differ in how the cursor is continued.
    const bool legacy = wire < 3;

    auto all = GetCollections(s.DB("d"), "");
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(all->full_names, legacy);
    std::set<std::string> got;
    for (const auto& entry : ReadAll(all->cursor)) {
      std::string name = NameOf(entry);
      if (legacy) {
        ASSERT_TRUE(name.starts_with("d.")) << name;
        // Cuts the "d." prefix, so "d.c007" is compared as "c007".
        name = name.substr(2);
        if (name.find('$') != std::string::npos) continue;  // the catalogue also lists indexes
      }
      got.insert(name);
    }
    EXPECT_EQ(got, want);
    // The message must appear on the legacy server and must be absent on the others, which proves
    // which path was taken.
    EXPECT_EQ(log.Has("No support for listCollections command, falling back to querying system.namespaces"), legacy);

    auto one = GetCollections(s.DB("d"), "c007");
    ASSERT_TRUE(one) << one.error().Text();
    auto entries = ReadAll(one->cursor);
    ASSERT_EQ(entries.size(), 1u);
    // The caller passes the bare name in both cases; GetCollections adds the database prefix for
    // the catalogue query, and the entry comes back in that full form.
    EXPECT_EQ(NameOf(entries[0]), legacy ? "d.c007" : "c007");

    auto options = GetCollectionOptions(s.C("d", "cap"));
    ASSERT_TRUE(options) << options.error().Text();
    // There are two layers to check: the outer one holds an error, the inner one is empty when no
    // entry matches.
    ASSERT_TRUE(*options);
    EXPECT_EQ(NameOf(**options), legacy ? "d.cap" : "cap");
    const bson::Value* opts = bson::Lookup(**options, "options");
    ASSERT_NE(opts, nullptr);
    // The creation options come back without the "create" field that carried the name.
    EXPECT_EQ(*opts, bson::Value(bson::D{{"capped", true}, {"size", 4096}}));
    auto missing = GetCollectionOptions(s.C("d", "nothere"));
    ASSERT_TRUE(missing) << missing.error().Text();
    // An unknown collection is an empty result and not an error.
    EXPECT_FALSE(*missing);

    auto indexes = GetIndexes(s.C("d", "c000"));
    ASSERT_TRUE(indexes) << indexes.error().Text();
    ASSERT_TRUE(*indexes);
    std::vector<std::string> index_names;
    for (const auto& idx : ReadAll(**indexes)) {
      index_names.push_back(NameOf(idx));
      EXPECT_EQ(*bson::Lookup(idx, "ns"), bson::Value("d.c000"));
    }
    // Only a_1 was created by Seed; _id_ is the index the server makes for each of these
    // collections, and it is listed first.
    EXPECT_EQ(index_names, (std::vector<std::string>{"_id_", "a_1"}));
    EXPECT_EQ(log.Has("No support for listIndexes command, falling back to querying system.indexes"), legacy);

    // A collection that is not there: no cursor from the command; the
    // catalogue simply has no entries for it.
    auto gone = GetIndexes(s.C("d", "nothere"));
    ASSERT_TRUE(gone) << gone.error().Text();
    if (legacy) {
      ASSERT_TRUE(*gone);
      EXPECT_TRUE(ReadAll(**gone).empty());
    } else {
      EXPECT_FALSE(*gone);
    }
  }
}

// Reads back the commands the server received, to check their exact fields, their order and the
// database they were sent to.
TEST(Listing, CommandsAndGetMoreGoWhereTheReplySays) {
  testserver::Process server = Start({"--enable-test-commands"});
  driver::Session s = Connect(server);
  Seed(s);
  // Clears the log after seeding, so that the inserts and create commands do not count among the
  // four commands expected below.
  Must(s.Run("admin", bson::D{{"getCommandLog", 1}, {"clear", true}}));
  auto all = GetCollections(s.DB("d"), "");
  ASSERT_TRUE(all);
  // 130 numbered collections and the capped one make 131 entries, more than the first batch holds,
  // so reading them all sends one getMore.
  EXPECT_EQ(ReadAll(all->cursor).size(), static_cast<size_t>(kCollections + 1));
  auto one = GetCollections(s.DB("d"), "cap");
  ASSERT_TRUE(one);
  // This cursor and the one before it are not read; only the commands that opened them matter
  // here.
  auto indexes = GetIndexes(s.C("d", "c000"));
  ASSERT_TRUE(indexes && *indexes);
  auto log = s.Run("admin", bson::D{{"getCommandLog", 1}});
  ASSERT_TRUE(log);
  std::vector<bson::D> sent;
  for (const auto& e : *bson::Lookup(*log, "commands")->Get<bson::A>()) {
    const bson::D& entry = *e.Get<bson::D>();
    bson::D cmd = *bson::Lookup(entry, "command")->Get<bson::D>();
    // Removes the fields starting with "$" that travel with a command, so the rest can be compared
    // whole.
    std::erase_if(cmd, [](const bson::Elem& el) { return el.key.starts_with("$"); });
    EXPECT_EQ(*bson::Lookup(entry, "db"), bson::Value("d"));
    sent.push_back(std::move(cmd));
  }
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], (bson::D{{"listCollections", 1}, {"cursor", bson::D{}}}));
  // The cursor id is chosen by the server, so it is taken from the sent command itself; only the
  // first two fields are compared. The collection is what follows the first dot of
  // "d.$cmd.listCollections".
  EXPECT_EQ(bson::D(sent[1].begin(), sent[1].begin() + 2),
            (bson::D{{"getMore", sent[1][0].value}, {"collection", "$cmd.listCollections"}}));
  EXPECT_EQ(sent[2], (bson::D{{"listCollections", 1}, {"filter", bson::D{{"name", "cap"}}}, {"cursor", bson::D{}}}));
  EXPECT_EQ(sent[3], (bson::D{{"listIndexes", "c000"}, {"cursor", bson::D{}}}));
}

// Arms a server fault before each listing call and checks the text and the kind of the error that
// comes back.
TEST(Listing, ServerErrorsAreReportedWithTheirContext) {
  testserver::Process server = Start({"--enable-test-commands"});
  driver::Session s = Connect(server);
  Seed(s);
  // The listing code decides by the message text and does not look at the code, so one code can
  // serve every case.
  auto fail = [&](std::string_view command, std::string_view errmsg) {
    Must(s.Run(
        "admin",
        bson::D{{"setTestFault", "failCommand"}, {"command", command}, {"errmsg", errmsg}, {"code", 8}, {"times", 1}}));
  };
  fail("listIndexes", "disk on fire");
  auto idx = GetIndexes(s.C("d", "c000"));
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().Text(), "error running `listIndexes`. Collection: `d.c000` Err: disk on fire");
  // The added context keeps the cause reachable, so a caller can still tell a command error from a
  // lost connection.
  EXPECT_TRUE(idx.error().As<driver::QueryError>());

  // Only the exact text means a missing collection.
  fail("listIndexes", "no collection here");
  idx = GetIndexes(s.C("d", "c000"));
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().Text(), "error running `listIndexes`. Collection: `d.c000` Err: no collection here");

  fail("listCollections", "not authorized on d to execute command");
  auto colls = GetCollections(s.DB("d"), "");
  ASSERT_FALSE(colls);
  EXPECT_EQ(colls.error().Text(),
            "error running `listCollections`. Database: `d` Err: not authorized on d to execute command");
  fail("listCollections", "boom");
  auto options = GetCollectionOptions(s.C("d", "cap"));
  ASSERT_FALSE(options);
  // GetCollectionOptions passes the listing error on unchanged, so the context appears once.
  EXPECT_EQ(options.error().Text(), "error running `listCollections`. Database: `d` Err: boom");

  // A lost connection is no command error, so it never means "fall back".
  Must(s.Run("admin", bson::D{{"setTestFault", "closeConnection"}, {"after", 0}}));
  idx = GetIndexes(s.C("d", "c000"));
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().Text(), "error running `listIndexes`. Collection: `d.c000` Err: EOF");
  // The cause is no QueryError, so neither the fallback nor the "no collection" case can apply and
  // the generic error is returned.
  EXPECT_FALSE(idx.error().As<driver::QueryError>());
}

// Each case runs in its own block with its own server and provider, so no document or fault
// carries over to the next.
TEST(VerifySystemAuthVersion, NeedsADocumentInAdminSystemVersion) {
  auto provider_for = [](const testserver::Process& server) {
    auto opts = options::New("zarvodump", "[options]", {true, true, true});
    std::vector<std::string> args{"--host", "127.0.0.1", "--port", std::to_string(server.Port())};
    EXPECT_TRUE(opts->Parse(std::span<const std::string>(args)));
    opts->Direct = true;
    auto provider = NewSessionProvider(*opts);
    EXPECT_TRUE(provider) << provider.error().Text();
    return std::move(*provider);
  };
  {
    testserver::Process server = Start();
    auto provider = provider_for(server);
    // A fresh server has no version document, which is reported as an error of its own and not as
    // a failed check.
    EXPECT_EQ(auth::VerifySystemAuthVersion(*provider).Text(), "found no auth version");
    // A document, whatever it holds, is enough.
    auto s = provider->GetSession();
    ASSERT_TRUE(s);
    // The same provider is asked again after the insert, so the answer must come from a new look
    // at the server.
    ASSERT_FALSE(s->C("admin", "system.version").Insert(bson::D{{"_id", "x"}}));
    EXPECT_FALSE(auth::VerifySystemAuthVersion(*provider));
  }
  {
    testserver::Process server = Start({"--user", "ann:pw"});  // keeps the auth-schema document
    auto provider = provider_for(server);
    EXPECT_FALSE(auth::VerifySystemAuthVersion(*provider));
  }
  {
    testserver::Process server = Start({"--enable-test-commands"});
    auto provider = provider_for(server);
    auto s = provider->GetSession();
    ASSERT_TRUE(s);
    // The check relies on the count command, so failing that one shows how a server error is
    // worded.
    Must(s->Run("admin", bson::D{{"setTestFault", "failCommand"}, {"command", "count"}, {"errmsg", "no count"}}));
    EXPECT_EQ(auth::VerifySystemAuthVersion(*provider).Text(), "error checking pressence of auth version: no count");
  }
  {
    testserver::Process server = Start();
    auto provider = provider_for(server);
    // The provider is built while the server still runs; stopping it afterwards makes getting a
    // session the step that fails.
    server.Stop();
    base::Error err = auth::VerifySystemAuthVersion(*provider);
    // Only the start is compared, as the rest depends on how the connection fails.
    EXPECT_TRUE(err.Text().starts_with("error getting session from server: error connecting to db server: "))
        << err.Text();
  }
}

}  // namespace
}  // namespace common::db
