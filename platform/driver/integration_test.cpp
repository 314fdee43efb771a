// The driver against the stand-in server over loopback.
#include <gtest/gtest.h>

#include "platform/bson/codec.h"
#include "platform/driver/driver.h"
#include "testserver/harness.h"

namespace driver {
namespace {

using std::chrono::milliseconds;

// Aborts the whole test program when the server can't start. gtest's ASSERT macros need a function
// returning void, so a helper that returns a value records the failure and stops here instead of
// handing back a process that doesn't exist.
testserver::Process Start(std::vector<std::string> args = {}) {
  auto p = testserver::Process::Start(args);
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    std::abort();
  }
  return std::move(*p);
}

// Carries no credentials, set name or mode; a test that needs them fills them in on its own copy.
DialInfo Info(const testserver::Process& p) { return DialInfo{.addrs = {p.Address()}, .timeout = milliseconds(3000)}; }

// For tests where a connection is a precondition. Tests that expect dialing to fail, or that
// examine its error, call Dial themselves.
Session MustDial(const DialInfo& info) {
  auto s = Dial(info);
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    std::abort();
  }
  return std::move(*s);
}

// Dereferences the result unchecked, so pass it documents that are known to encode.
std::string Raw(const bson::D& d) { return *bson::Marshal(d); }

TEST(Integration, DialFailsWhileTheServerIsDownAndSucceedsOnceItIsUp) {
  // A port that nothing listens on any more.
  uint16_t port;
  {
    // The inner scope ends this server's life while its port number lives on. The test relies on
    // the process being gone by the closing brace.
    testserver::Process gone = Start();
    port = gone.Port();
  }
  DialInfo info{.addrs = {"127.0.0.1:" + std::to_string(port)}, .timeout = milliseconds(500)};
  auto down = Dial(info);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "no reachable servers");

  testserver::Process up = Start();
  // The new server has an address of its own, so the old one must be replaced before dialing
  // again.
  info.addrs = {up.Address()};
  auto s = Dial(info);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Run("admin", {{"isMaster", 1}}));
}

// Every operation the tools use, in each message form.
TEST(Integration, OperationsInEveryWireVersionForm) {
  // The values straddle the points where the protocol changes: below 2 there is no delete command,
  // below 4 no find command, and from 6 on Connection::UsesMsg selects MSG.
  for (int wire_version : {0, 1, 2, 3, 4, 5, 6, 8}) {
    SCOPED_TRACE("wire version " + std::to_string(wire_version));
    testserver::Process server = Start({"--wire-version", std::to_string(wire_version)});
    Session s = MustDial(Info(server));
    Collection c = s.C("shop", "items");

    std::vector<std::string> docs;
    // The encoded bytes are kept so that the documents read back can be compared byte for byte.
    // The filler letter cycles with the index: document 27 holds 100 times 'b'.
    for (int i = 0; i < 250; ++i) docs.push_back(Raw({{"_id", i}, {"v", std::string(100, 'a' + i % 26)}}));
    Bulk b = c.NewBulk();
    for (const auto& d : docs) b.Insert(d);
    // A base::Error is true when it holds an error, so success is asserted with FALSE here; the
    // results that carry a value are true on success.
    ASSERT_FALSE(b.Run()) << "bulk";

    auto n = c.Count();
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 250);

    // Read back in order, across several batches, as raw bytes.
    Cursor cur = c.Find(bson::D{{"_id", bson::D{{"$gte", 10}}}}).Sort({"_id"}).Batch(40).Iter();
    // Owned copies, because NextRaw hands out views into the current batch, and the first document
    // is compared after later batches have replaced it.
    std::vector<std::string> got;
    while (auto raw = cur.NextRaw()) got.emplace_back(*raw);
    // NextRaw returns nothing both at the end and on failure; Err tells the two apart.
    ASSERT_FALSE(cur.Err()) << cur.Err().Text();
    // Ids 10 to 249 match, which is 240 documents, or six batches of 40.
    ASSERT_EQ(got.size(), 240u);
    EXPECT_EQ(got.front(), docs[10]);
    EXPECT_EQ(got.back(), docs[249]);

    auto one = c.Find().Sort({"-_id"}).Skip(1).One();
    ASSERT_TRUE(one) << one.error().Text();
    // Descending order starts 249, 248; skipping one leaves 248.
    EXPECT_EQ(*bson::Lookup(*one, "_id"), bson::Value(248));
    auto none = c.Find(bson::D{{"_id", -1}}).One();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().SameAs(ErrNotFound()));

    auto colls = s.CollectionNames("shop");
    ASSERT_TRUE(colls) << colls.error().Text();
    EXPECT_EQ(*colls, (std::vector<std::string>{"items"}));
    auto dbs = s.DatabaseNames();
    ASSERT_TRUE(dbs) << dbs.error().Text();
    // Looks for one name rather than comparing the list, so other databases on the server don't
    // matter.
    EXPECT_NE(std::find(dbs->begin(), dbs->end(), "shop"), dbs->end());

    // Removal goes through the delete command, which servers before write
    // commands lack (the protocol has no legacy delete operation).
    auto removed = c.RemoveAll(bson::D{{"_id", bson::D{{"$lt", 50}}}});
    if (wire_version >= 2) {
      ASSERT_TRUE(removed) << removed.error().Text();
      // Ids 0 to 49 match, leaving 200 of the 250.
      EXPECT_EQ(*removed, 50);
      EXPECT_EQ(*c.Count(), 200);
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().Text(), "no such cmd: delete");
    }

    // A duplicate key surfaces with the server's text.
    base::Error dup = c.Insert(docs[100]);
    // Id 100 is outside the removed range, so it is still present whichever branch ran above.
    EXPECT_EQ(dup.Text(), "E11000 duplicate key error collection: shop.items index: _id_ dup key: { _id: 100 }");

    EXPECT_FALSE(c.DropCollection());
    // The second drop must fail, which shows that the first one took effect.
    EXPECT_EQ(c.DropCollection().Text(), "ns not found");

    auto info = s.GetBuildInfo();
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_FALSE(info->version.empty());
  }
}

TEST(Integration, UnacknowledgedInsertsArriveWithoutReplies) {
  for (int wire_version : {0, 3, 6}) {
    SCOPED_TRACE("wire version " + std::to_string(wire_version));
    testserver::Process server = Start({"--wire-version", std::to_string(wire_version)});
    Session s = MustDial(Info(server));
    // No Safe value means that writes are not acknowledged.
    s.SetSafe(std::nullopt);
    Collection c = s.C("d", "c");
    Bulk b = c.NewBulk();
    for (int i = 0; i < 20; ++i) b.Insert(Raw({{"_id", i}}));
    b.Insert(Raw({{"_id", 3}}));  // a duplicate nobody hears about
    EXPECT_FALSE(b.Run());
    // The next command on the same connection is answered in step.
    auto n = c.Count();
    ASSERT_TRUE(n) << n.error().Text();
    // The 21 inserts contain 20 distinct ids. A stray reply left on the connection would be taken
    // for the answer to this count.
    EXPECT_EQ(*n, 20);
  }
}

TEST(Integration, CommandErrorsKeepTheServerText) {
  testserver::Process server = Start({"--wire-version", "3", "--no-repair-iterator"});
  Session s = MustDial(Info(server));
  auto r = s.Run("d", {{"find", "c"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no such cmd: find");
  // Checked with ASSERT because the next line dereferences the pointer.
  ASSERT_NE(r.error().As<QueryError>(), nullptr);
  EXPECT_EQ(r.error().As<QueryError>()->code, 59);

  // Gives the collection a document, so the empty repair cursor below can't be put down to an
  // empty collection.
  ASSERT_FALSE(s.C("d", "c").Insert(bson::D{{"_id", 1}}));
  Cursor repair = s.C("d", "c").Repair();
  EXPECT_FALSE(repair.NextRaw());
  EXPECT_EQ(repair.Err().Text(), "repair iterator not supported");
}

TEST(Integration, RepairCursorReadsTheCollection) {
  testserver::Process server = Start();
  Session s = MustDial(Info(server));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(s.C("d", "c").Insert(bson::D{{"_id", i}}));
  Cursor repair = s.C("d", "c").Repair();
  int n = 0;
  while (repair.NextRaw()) ++n;
  EXPECT_FALSE(repair.Err()) << repair.Err().Text();
  EXPECT_EQ(n, 5);
}

TEST(Integration, AuthenticationSucceedsAndFails) {
  // Each user is given as database/name:password; the database part is what the client names as
  // its source.
  testserver::Process server = Start({"--auth", "--user", "admin/alice:Tr0ub4dor", "--user", "$external/bob:pl41n"});
  DialInfo info = Info(server);
  {
    auto anon = Dial(info);
    // Dialing without credentials succeeds even with --auth; the refusal comes with the first
    // command that needs rights.
    ASSERT_TRUE(anon);
    auto r = anon->DatabaseNames();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("not authorized on admin to execute command")) << r.error().Text();
  }
  info.username = "alice";
  info.password = "Tr0ub4dor";
  {
    Session s = MustDial(info);
    ASSERT_FALSE(s.C("d", "c").Insert(bson::D{{"_id", 1}}));
    // A second connection authenticates too.
    Session copy = s.Copy();
    Cursor held = s.C("d", "c").Find().Batch(1).Iter();
    ASSERT_TRUE(held.NextRaw());
    EXPECT_TRUE(copy.DatabaseNames());
  }
  info.password = "wrong-Tr0ub4dor";
  auto bad = Dial(info);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Authentication failed.");
  // The error text must not reveal the password that was tried.
  EXPECT_EQ(bad.error().Text().find("wrong-Tr0ub4dor"), std::string::npos);

  DialInfo plain = Info(server);
  plain.username = "bob";
  plain.password = "pl41n";
  plain.mechanism = "PLAIN";
  plain.source = "$external";
  auto p = Dial(plain);
  ASSERT_TRUE(p) << p.error().Text();
}

// Passwords that SASLprep maps: the stand-in keeps each user's password as
// created, the client types another form of it, and both sides derive their
// keys from the prepared text, so the login succeeds.
TEST(Integration, PasswordsArePreparedOnBothSides) {
  // The server is given `created` and the client sends `typed`. In the "roman" case U+2168
  // prepares to "IX", and so does "I", soft hyphen, "X".
  struct Case {
    std::string user, created, typed;
  };
  const std::vector<Case> cases = {
      {"soft", "I\u00ADX", "IX"},                      // soft hyphen, mapped to nothing
      {"roman", "\u2168", "I\u00ADX"},                 // compatibility character
      {"ordinal", "\u00AA", "a"},                      // compatibility character
      {"nbsp", "a\u00A0b", "a b"},                     // no-break space
      {"accent", "e\u0301t\u00E9", "\u00E9te\u0301"},  // decomposed and composed
      {"plain", "user", "user"},
  };
  std::vector<std::string> args = {"--auth"};
  for (const auto& c : cases) {
    args.push_back("--user");
    args.push_back("admin/" + c.user + ":" + c.created);
  }
  testserver::Process server = Start(args);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    DialInfo info = Info(server);
    info.username = c.user;
    info.password = c.typed;
    auto s = Dial(info);
    ASSERT_TRUE(s) << s.error().Text();
    // Listing databases is refused to an anonymous session, so this proves the login took effect.
    EXPECT_TRUE(s->DatabaseNames());
  }
  // Case is kept: another case is another password.
  DialInfo upper = Info(server);
  upper.username = "plain";
  upper.password = "USER";
  auto refused = Dial(upper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Authentication failed.");
}

// A password SASLprep refuses fails before anything is sent: no address is
// even dialed (nothing listens there, and that is not what the error says).
TEST(Integration, RefusedPasswordFailsBeforeDialing) {
  DialInfo info{.addrs = {"127.0.0.1:1"}, .timeout = milliseconds(500), .username = "u"};
  // The first holds a control character, which SASLprep prohibits. The second starts with a
  // right-to-left letter but ends in a digit, which breaks its bidirectional rule.
  for (const char* password : {"\u0007bell", "\u0627\u0031"}) {
    info.password = password;
    auto s = Dial(info);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Text().starts_with("the password cannot be used with SCRAM-SHA-256: SASLprep: "))
        << s.error().Text();
  }
  // PLAIN passwords travel as given: the server prepares them.
  info.password = "\u0007bell";
  info.mechanism = "PLAIN";
  auto plain = Dial(info);
  ASSERT_FALSE(plain);
  // Reaching the dial error shows that the same password passed without a SASLprep check.
  EXPECT_EQ(plain.error().Text(), "no reachable servers");
}

TEST(Integration, DroppedConnectionGivesEOF) {
  testserver::Process server = Start({"--enable-test-commands"});
  Session s = MustDial(Info(server));
  // With `after` 0 the fault hits the very next command, while this one is still answered.
  ASSERT_TRUE(s.Run("admin", {{"setTestFault", "closeConnection"}, {"after", 0}}));
  auto r = s.Run("admin", {{"ping", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "EOF");
  // Server::Release drops a broken connection, so this ping runs on a new one.
  EXPECT_TRUE(s.Run("admin", {{"ping", 1}}));
}

TEST(Integration, ReplicaSetMembersAreChosenByModeAndName) {
  testserver::Process server = Start({"--replSet", "rs0"});
  DialInfo info = Info(server);
  info.replica_set_name = "rs0";
  Session s = MustDial(info);
  EXPECT_TRUE(s.Run("admin", {{"ping", 1}}));
  s.SetMode(Mode::kSecondary);
  auto r = s.Run("admin", {{"ping", 1}});
  ASSERT_FALSE(r);
  // The only member is the primary, so strict secondary mode finds no server; kSecondaryPreferred
  // below falls back to it.
  EXPECT_EQ(r.error().Text(), "no reachable servers");
  s.SetMode(Mode::kSecondaryPreferred);
  EXPECT_TRUE(s.Run("admin", {{"ping", 1}}));

  info.replica_set_name = "rs1";
  auto other = Dial(info);
  ASSERT_FALSE(other);
  // A server that answers but belongs to another set counts as unreachable.
  EXPECT_EQ(other.error().Text(), "no reachable servers");
}

}  // namespace
}  // namespace driver
