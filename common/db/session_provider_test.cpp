// The session provider and its queries against the stand-in server.
#include "common/db/session_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/auth/auth.h"
#include "testserver/harness.h"

namespace common::db {
namespace {

using namespace std::chrono_literals;

// Parses the arguments as a tool would and hands back the options, so that a test can still change
// fields before it builds a connector or provider. The check is EXPECT because the ASSERT macros
// need a function that returns void.
std::unique_ptr<options::ToolOptions> Options(std::vector<std::string> args) {
  auto opts = options::New("zarvorestore", "[options]", {true, true, true});
  auto parsed = opts->Parse(std::span<const std::string>(args));
  EXPECT_TRUE(parsed) << parsed.error().Text();
  return opts;
}

// Gives a provider aimed at the given server by address and port. No connection is made yet; the
// first query of the test dials.
std::unique_ptr<SessionProvider> ProviderFor(const testserver::Process& server) {
  auto opts = Options({"--host", "127.0.0.1", "--port", std::to_string(server.Port())});
  opts->Direct = true;
  auto provider = NewSessionProvider(*opts);
  EXPECT_TRUE(provider) << provider.error().Text();
  return std::move(*provider);
}

// Starts a server process of its own for the caller, with extra arguments that select its
// behavior, such as "--router" or "--wire-version".
testserver::Process Start(std::vector<std::string> args = {}) {
  auto server = testserver::Process::Start(args);
  if (!server) ADD_FAILURE() << server.error().Text();
  return std::move(*server);
}

TEST(VanillaDBConnector, DialSettingsFromOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> addrs;
    std::string user, password, mechanism, source;
  };
  // The authentication source follows a precedence: "-d shop" alone makes it "shop", an explicit
  // "--authenticationDatabase admin" wins over that, and GSSAPI without either gives "$external".
  const Case cases[] = {
      {{}, {"localhost:27017"}, "", "", "", ""},
      {{"--host", "rs/a,b:7", "--port", "5000"}, {"a:5000", "b:7:5000"}, "", "", "", ""},
      {{"-u", "ann", "-p", "pw", "-d", "shop"}, {"localhost:27017"}, "ann", "pw", "", "shop"},
      {{"-u", "ann", "-p", "pw", "-d", "shop", "--authenticationDatabase", "admin"},
       {"localhost:27017"},
       "ann",
       "pw",
       "",
       "admin"},
      {{"-u", "ann@REALM", "--authenticationMechanism", "GSSAPI"},
       {"localhost:27017"},
       "ann@REALM",
       "",
       "GSSAPI",
       "$external"},
  };
  for (const auto& c : cases) {
    auto opts = Options(c.args);
    // Set directly on the options, so that every row must carry these two values through to the
    // dial settings whatever its arguments are.
    opts->Direct = true;
    opts->ReplicaSetName = "rs";
    VanillaDBConnector conn;
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here means success.
    EXPECT_FALSE(conn.Configure(*opts));
    const driver::DialInfo& info = conn.DialInfo();
    EXPECT_EQ(info.addrs, c.addrs);
    // None of the rows sets a time-out, so this is the default.
    EXPECT_EQ(info.timeout, 3s);
    EXPECT_TRUE(info.direct);
    EXPECT_EQ(info.replica_set_name, "rs");
    EXPECT_EQ(info.username, c.user);
    EXPECT_EQ(info.password, c.password);
    EXPECT_EQ(info.mechanism, c.mechanism);
    EXPECT_EQ(info.source, c.source);
    EXPECT_EQ(info.service, "");
    EXPECT_EQ(info.service_host, "");
  }
}

// Runs one connector through three configurations to tell a time-out of 0 from an unset one: 0
// stays 0s, 10 gives 10s, and after reset() the 3s default returns, which also shows that the 10
// did not linger.
TEST(VanillaDBConnector, DialTimeoutFromTheHiddenOption) {
  auto opts = Options({});
  VanillaDBConnector conn;
  opts->HiddenOptions->DialTimeoutSeconds = 0;
  ASSERT_FALSE(conn.Configure(*opts));
  EXPECT_EQ(conn.DialInfo().timeout, 0s);
  opts->HiddenOptions->DialTimeoutSeconds = 10;
  ASSERT_FALSE(conn.Configure(*opts));
  EXPECT_EQ(conn.DialInfo().timeout, 10s);
  opts->HiddenOptions->DialTimeoutSeconds.reset();
  ASSERT_FALSE(conn.Configure(*opts));
  EXPECT_EQ(conn.DialInfo().timeout, 3s);
}

// Covers the order and the edge cases of the classification without a server. Set fields win over
// "msg", an empty "hosts" array counts as present, a null counts as absent, and "isdbgrid " with a
// trailing space is no router because the comparison is exact.
TEST(NodeTypeFromIsMaster, Table) {
  struct Case {
    bson::D reply;
    std::string_view type;
  };
  const Case cases[] = {
      {{{"ismaster", true}, {"ok", 1.0}}, Standalone},
      {{{"setName", "rs0"}, {"hosts", bson::A{"a:1"}}}, ReplSet},
      {{{"hosts", bson::A{"a:1"}}}, ReplSet},
      {{{"hosts", bson::A{}}}, ReplSet},
      {{{"setName", "rs0"}, {"msg", "isdbgrid"}}, ReplSet},
      {{{"msg", "isdbgrid"}}, Zarvos},
      {{{"setName", bson::Value()}, {"msg", "isdbgrid"}}, Zarvos},
      {{{"setName", bson::Value()}, {"hosts", bson::Value()}}, Standalone},
      {{{"msg", "isdbgrid "}}, Standalone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NodeTypeFromIsMaster(c.reply), c.type) << base::Sprintf("%v", c.reply);
  }
}

TEST(SessionProvider, FailedDialIsRetriedByTheNextRequest) {
  // A port on which nothing listens: that of a server that has been stopped.
  auto first = Start();
  // The port is read before the server stops, so that the second server can later be started on
  // the same one.
  const uint16_t port = first.Port();
  first.Stop();

  auto opts = Options({"--host", "127.0.0.1", "--port", std::to_string(port)});
  opts->Direct = true;
  // One second in place of the default three bounds the wait for a dial that is expected to fail.
  opts->HiddenOptions->DialTimeoutSeconds = 1;
  auto provider = NewSessionProvider(*opts);
  ASSERT_TRUE(provider) << provider.error().Text();

  auto down = (*provider)->GetSession();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Text().starts_with("error connecting to db server: ")) << down.error().Text();
  EXPECT_TRUE(down.error().Cause()) << "the driver's error stays reachable";
  bson::D reply;
  // Run obtains its session through GetSession, so it dials again and reports the failure with the
  // same prefix.
  EXPECT_TRUE((*provider)->Run({{"ping", 1}}, reply, "admin").Text().starts_with("error connecting to db server: "));

  auto second = Start({"--port", std::to_string(port)});
  // The same provider is used on purpose: the failed dials left no master session behind, so this
  // request dials afresh and finds the new server.
  auto up = (*provider)->GetSession();
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_FALSE((*provider)->Run({{"ping", 1}}, reply, "admin"));
}

// Compares the node type with what a live server reports, one server for each row.
TEST(SessionProvider, NodeTypes) {
  struct Case {
    std::vector<std::string> args;
    std::string_view type;
  };
  const Case cases[] = {
      {{}, Standalone},
      {{"--replSet", "rs0"}, ReplSet},
      {{"--router"}, Zarvos},
  };
  for (const auto& c : cases) {
    auto server = Start(c.args);
    auto provider = ProviderFor(server);
    auto [type, err] = provider->GetNodeType();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(type, c.type);
    // Both helpers go through GetNodeType, and each asks the server again, so they must agree with
    // the type found above.
    auto is_set = provider->IsReplicaSet();
    auto is_router = provider->IsZarvos();
    ASSERT_TRUE(is_set && is_router);
    EXPECT_EQ(*is_set, c.type == ReplSet);
    EXPECT_EQ(*is_router, c.type == Zarvos);
  }
}

TEST(SessionProvider, QueriesWithoutAServerReportTheDialError) {
  auto gone = Start();
  const uint16_t port = gone.Port();
  gone.Stop();
  auto opts = Options({"--host", "127.0.0.1", "--port", std::to_string(port)});
  opts->Direct = true;
  opts->HiddenOptions->DialTimeoutSeconds = 1;
  auto provider = std::move(*NewSessionProvider(*opts));
  auto [type, err] = provider->GetNodeType();
  // A failed dial yields both halves of the pair: the type "unknown" and the error that explains
  // it.
  EXPECT_EQ(type, Unknown);
  EXPECT_TRUE(err.Text().starts_with("error connecting to db server: ")) << err.Text();
}

TEST(SessionProvider, WriteCommandAndRepairProbesOnOlderServers) {
  struct Case {
    std::vector<std::string> args;
    bool write_commands;
    std::string repair_error;  // empty: supported
  };
  // The wire version rows lie on both sides of the limit for write commands: 3 and 2 pass the
  // "greater than 1" test and 1 does not. The last row leaves write commands alone and changes
  // only the repair answer, so the two probes are seen to be independent.
  const Case cases[] = {
      {{}, true, ""},
      {{"--wire-version", "3"}, true, ""},
      {{"--wire-version", "2"}, true, "--repair flag cannot be used on zarvodb versions before 2.7.8"},
      {{"--wire-version", "1"}, false, "--repair flag cannot be used on zarvodb versions before 2.7.8"},
      {{"--no-repair-iterator"}, true, "--repair is not supported by the connected storage engine"},
  };
  for (const auto& c : cases) {
    auto server = Start(c.args);
    auto provider = ProviderFor(server);
    auto session = provider->GetSession();
    ASSERT_TRUE(session) << session.error().Text();
    // Puts a document into db.c first, so the repair probe works on a collection that exists.
    ASSERT_FALSE(session->C("db", "c").Insert(bson::D{{"_id", 1}}));
    auto writes = provider->SupportsWriteCommands();
    ASSERT_TRUE(writes) << writes.error().Text();
    EXPECT_EQ(*writes, c.write_commands);
    auto repair = provider->SupportsRepairCursor("db", "c");
    if (c.repair_error.empty()) {
      ASSERT_TRUE(repair) << repair.error().Text();
      EXPECT_TRUE(*repair);
    } else {
      // An unsupported repair cursor arrives as an error with the reason for the user, not as a
      // false value.
      ASSERT_FALSE(repair);
      EXPECT_EQ(repair.error().Text(), c.repair_error);
    }
  }
}

TEST(SessionProvider, AuthVersion) {
  auto current = Start();
  // The temporary provider lives until the end of this statement, long enough for the query, and v
  // keeps only the result.
  auto v = auth::GetAuthVersion(*ProviderFor(current));
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_GE(*v, 3);

  auto old = Start({"--no-auth-schema-version"});
  v = auth::GetAuthVersion(*ProviderFor(old));
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, 1);
}

TEST(SessionProvider, Queries) {
  auto server = Start();
  auto provider = ProviderFor(server);
  bson::D reply;
  bson::A docs;
  // Gives _id 0 to 4 the k values 0, 1, 0, 1, 0; the expected results below all follow from these.
  for (int i = 0; i < 5; ++i) docs.push_back(bson::D{{"_id", i}, {"k", i % 2}});
  ASSERT_FALSE(provider->Run({{"insert", "c"}, {"documents", docs}}, reply, "db"));
  ASSERT_FALSE(provider->Run({{"insert", "d"}, {"documents", bson::A{bson::D{{"_id", 1}}}}}, reply, "db"));

  auto dbs = provider->DatabaseNames();
  ASSERT_TRUE(dbs) << dbs.error().Text();
  // Looks only for "db", since the server may list other databases too.
  EXPECT_TRUE(std::ranges::find(*dbs, "db") != dbs->end());
  auto colls = provider->CollectionNames("db");
  ASSERT_TRUE(colls) << colls.error().Text();
  // Sorted here so that the check does not depend on the order in which the server lists them.
  std::ranges::sort(*colls);
  EXPECT_EQ(*colls, (std::vector<std::string>{"c", "d"}));

  // Sorted by k descending, then _id ascending; skipping one.
  bson::D found;
  ASSERT_FALSE(provider->FindOne("db", "c", 1, bson::D{}, {"-k", "_id"}, found, 0));
  // The full order is 1, 3, 0, 2, 4: first the documents with k = 1, then those with k = 0.
  // Skipping one leaves 3 in front.
  EXPECT_EQ(*bson::Lookup(found, "_id"), bson::Value(3));
  ASSERT_FALSE(provider->FindOne("db", "c", 0, bson::D{{"k", 0}}, {"-_id"}, found, QueryFlagPrefetch));
  // The filter leaves 0, 2 and 4, and the descending sort puts 4 first.
  EXPECT_EQ(*bson::Lookup(found, "_id"), bson::Value(4));
  base::Error none = provider->FindOne("db", "c", 0, bson::D{{"k", 7}}, {}, found, 0);
  // FindOne hands on the driver's error without wrapping it, so a caller can tell "nothing found"
  // from a real failure.
  EXPECT_TRUE(none.SameAs(driver::ErrNotFound())) << none.Text();

  ASSERT_FALSE(provider->Remove("db", "c", bson::D{{"k", 1}}));
  ASSERT_FALSE(provider->Run({{"count", "c"}}, reply, "db"));
  // Removing k = 1 takes out _id 1 and 3, which leaves three of the five.
  EXPECT_EQ(*bson::Lookup(reply, "n"), bson::Value(3));

  // Server errors pass unchanged.
  base::Error err = provider->Run({{"noSuchCommand", 1}}, reply, "db");
  EXPECT_TRUE(err.Text().starts_with("no such")) << err.Text();
}

TEST(SessionProvider, SettingsReachLaterCopiesOnly) {
  auto server = Start({"--replSet", "rs0"});
  auto provider = ProviderFor(server);
  // With no master session yet, this call and the next only store their values; the dial inside
  // GetSession applies them.
  provider->SetReadPreference(driver::Mode::kSecondaryPreferred);  // before the dial
  provider->SetFlags(SessionNoSocketTimeout);
  auto first = provider->GetSession();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->GetMode(), driver::Mode::kSecondaryPreferred);

  // From here on a master session exists, so each setter updates it at once, while the copy in
  // "first" stays out of reach.
  provider->SetReadPreference(driver::Mode::kNearest);
  provider->SetTags(bson::D{{"dc", "east"}});
  provider->SetBypassDocumentValidation(true);
  auto second = provider->GetSession();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetMode(), driver::Mode::kNearest);
  // The earlier copy still has the mode it was handed out with.
  EXPECT_EQ(first->GetMode(), driver::Mode::kSecondaryPreferred);
}

// Counts the dials of the connector it wraps.
class CountingConnector : public DBConnector {
 public:
  base::Error Configure(const options::ToolOptions& opts) override { return inner_.Configure(opts); }
  std::expected<driver::Session, base::Error> GetNewSession() override {
    // Counted before the inner call, so a dial that fails is counted as well.
    ++dials;
    return inner_.GetNewSession();
  }
  // Atomic, so the count is right even if the provider let several threads dial at once, which is
  // the very thing the test looks for.
  std::atomic<int> dials{0};

 private:
  VanillaDBConnector inner_;
};

TEST(SessionProvider, ConcurrentFirstRequestsShareOneDial) {
  auto server = Start();
  auto opts = Options({"--host", "127.0.0.1", "--port", std::to_string(server.Port())});
  opts->Direct = true;
  auto connector = std::make_unique<CountingConnector>();
  // Ownership moves into the provider below, so this plain pointer is kept to read the counter; it
  // is valid as long as the provider lives.
  CountingConnector* counting = connector.get();
  // The provider expects a connector that is already configured, a step NewSessionProvider
  // otherwise takes.
  ASSERT_FALSE(connector->Configure(*opts));
  SessionProvider provider(std::move(connector));

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        bson::D reply;
        // Each thread has its own range of ids, thread 3 for example 300 to 319, so no insert
        // fails on a duplicate key.
        bson::A docs{bson::D{{"_id", t * 100 + i}}};
        if (provider.Run({{"insert", "c"}, {"documents", docs}}, reply, "db")) ++failures;
      }
    });
  }
  // Joined before the counters are read, so that the totals are final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counting->dials.load(), 1);
  bson::D reply;
  ASSERT_FALSE(provider.Run({{"count", "c"}}, reply, "db"));
  // 8 threads with 20 inserts each make 160 documents.
  EXPECT_EQ(*bson::Lookup(reply, "n"), bson::Value(160));
}

}  // namespace
}  // namespace common::db
