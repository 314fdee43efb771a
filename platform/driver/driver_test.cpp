/*
 * Tests the driver from outside against fake servers that record the requests they get, so a test
 * can check both what the caller received and what went over the wire. Peer builds such a server,
 * which answers the handshake itself and passes other requests to the test's handler; MustDial
 * then opens a session on it. The wire version given to Peer decides which message form the driver
 * must use. Handlers run while the test goes on, so what they capture by reference is declared
 * before the peer and outlives it.
 */
#include "platform/driver/driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/bson/codec.h"
#include "platform/driver/crypto.h"
#include "platform/driver/fake_peer.h"
#include "platform/driver/scram.h"

namespace driver {
namespace {

using testing::Answer;
using testing::FakePeer;
using testing::Hello;
using testing::Request;

// The result is dereferenced unchecked, so d has to be a document that Marshal accepts.
std::string Raw(const bson::D& d) { return *bson::Marshal(d); }

// Null when the key is absent. Checks that dereference the result directly rely on the field being
// there; Sub handles the null itself.
const bson::Value* Field(const bson::D& d, std::string_view key) { return bson::Lookup(d, key); }

// A missing key and a value that is not a document both give the same static empty document, so a
// comparison fails with a readable message instead of a null dereference. Otherwise the reference
// points into d, which must outlive it.
const bson::D& Sub(const bson::D& d, std::string_view key) {
  static const bson::D empty;
  const bson::Value* v = Field(d, key);
  return v && v->Is<bson::D>() ? *v->Get<bson::D>() : empty;
}

// A peer that shakes hands with the given wire version and answers other
// requests with handler (ok: 1 when none is given).
std::unique_ptr<FakePeer> Peer(int max_wire, std::function<Answer(const Request&)> handler = nullptr,
                               bson::D hello_extra = {}) {
  // Captures by copy, so the handler and the extra handshake fields live as long as the peer. The
  // caller's own variables, captured by reference inside handler, do not get that protection.
  return std::make_unique<FakePeer>([=](const Request& r) {
    // Both the name and the QUERY form are required, so a handshake is answered here and does not
    // reach the test's handler. hello_extra is how a test sets server limits or a replica-set
    // role.
    if (r.name == "isMaster" && r.op() == wire::OpCode::kQuery) return Answer::Doc(Hello(max_wire, hello_extra));
    if (handler) return handler(r);
    return Answer::Ok();
  });
}

Session MustDial(const FakePeer& p, DialInfo info = {}) {
  info.addrs = {p.addr()};
  // A zero timeout would leave a failing dial to the system's wait, so tests that set none get two
  // seconds.
  if (info.timeout.count() == 0) info.timeout = std::chrono::milliseconds(2000);
  auto s = Dial(info);
  // ASSERT macros work only in functions returning void, so the failure is recorded here and an
  // unassigned Session is returned.
  if (!s) ADD_FAILURE() << s.error().Text();
  return s ? std::move(*s) : Session();
}

TEST(Dial, HandshakeIsAnIsMasterQueryOnAdmin) {
  auto p = Peer(6);
  Session s = MustDial(*p, {.app_name = "zarvodump"});
  auto reqs = p->requests();
  ASSERT_GE(reqs.size(), 1u);
  const Request& hello = reqs[0];
  ASSERT_EQ(hello.op(), wire::OpCode::kQuery);
  const auto& q = std::get<wire::Query>(hello.msg.body);
  EXPECT_EQ(q.ns, "admin.$cmd");
  // In the QUERY operation a negative count asks for that many documents at most and leaves no
  // cursor open, so -1 fits a command with its single reply.
  EXPECT_EQ(q.to_return, -1);
  EXPECT_EQ(hello.name, "isMaster");
  const bson::D& client = Sub(hello.cmd, "client");
  EXPECT_EQ(*Field(Sub(client, "application"), "name"), bson::Value("zarvodump"));
  EXPECT_TRUE(Field(Sub(client, "driver"), "name"));
  EXPECT_TRUE(Field(Sub(client, "os"), "type"));
}

TEST(Dial, FailsWithNoReachableServersAndRefusedConnectionsSaySo) {
  uint16_t port;
  {
    // Port 0 lets the system pick a free port. The listener closes at the end of this block, which
    // leaves a port number that nothing listens on for the dials below.
    auto l = platform::net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = (*l)->Port();
  }
  DialInfo info{.addrs = {"127.0.0.1:" + std::to_string(port)}, .timeout = std::chrono::milliseconds(500)};
  auto s = Dial(info);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "no reachable servers");
  // A direct dial skips the choice by role but must fail with the same text when its one seed does
  // not answer.
  info.direct = true;
  s = Dial(info);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "no reachable servers");

  // A server known from the dial that later refuses new connections.
  std::optional<Session> live;
  std::string addr;
  {
    // The peer lives only in this block while the session outlives it, so the session is left with
    // a pooled connection whose other end has gone.
    auto p = Peer(6);
    live = MustDial(*p);
    addr = p->addr();
  }
  // The pooled connection is gone with the peer: the first request sees the
  // closed connection, the next one dials anew and is refused.
  auto first = live->Run("admin", {{"ping", 1}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "EOF");
  auto second = live->Run("admin", {{"ping", 1}});
  ASSERT_FALSE(second);
  // Only the ending is compared, because the driver may put its own words before the system's
  // message.
  EXPECT_TRUE(second.error().Text().ends_with("Connection refused")) << second.error().Text();
}

TEST(Dial, RefusesUnknownMechanismsByName) {
  auto p = Peer(6);
  DialInfo info{.addrs = {p->addr()}, .username = "u", .password = "hunter2", .mechanism = "GSSAPI"};
  auto s = Dial(info);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("GSSAPI"), std::string::npos) << s.error().Text();
  EXPECT_EQ(s.error().Text().find("hunter2"), std::string::npos);
  // No connection at all: the mechanism is refused before the seed is contacted. The checks above
  // want the error to name the mechanism and to leave the password out.
  EXPECT_EQ(p->connections(), 0);
}

TEST(Command, FormFollowsTheWireVersion) {
  // 5 and 6 stand on either side of the change to MSG, 0 and 13 are well away from it. Each pass
  // uses a new peer, so that Commands() holds just the one command.
  for (int wire_version : {0, 3, 5, 6, 13}) {
    auto p = Peer(wire_version, [](const Request&) { return Answer::Ok({{"answer", 42}}); });
    Session s = MustDial(*p);
    auto reply = s.Run("mydb", {{"ping", 1}, {"extra", "x"}});
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(*Field(*reply, "answer"), bson::Value(42));
    auto cmds = p->Commands();
    // Commands() leaves the handshake out, unlike requests(), where it comes first.
    ASSERT_EQ(cmds.size(), 1u);
    const Request& r = cmds[0];
    EXPECT_EQ(r.db, "mydb");
    EXPECT_EQ(r.name, "ping");
    if (wire_version >= 6) {
      ASSERT_EQ(r.op(), wire::OpCode::kMsg) << wire_version;
      // A MSG has no namespace, so the database travels as a $db field in the command itself. In
      // the QUERY form below it is part of the namespace "mydb.$cmd", and the command goes out
      // unchanged.
      EXPECT_EQ(r.cmd, (bson::D{{"ping", 1}, {"extra", "x"}, {"$db", "mydb"}}));
    } else {
      ASSERT_EQ(r.op(), wire::OpCode::kQuery) << wire_version;
      const auto& q = std::get<wire::Query>(r.msg.body);
      EXPECT_EQ(q.ns, "mydb.$cmd");
      EXPECT_EQ(q.to_return, -1);
      EXPECT_EQ(q.flags, 0);
      EXPECT_EQ(r.cmd, (bson::D{{"ping", 1}, {"extra", "x"}}));
    }
  }
}

TEST(Command, ReadPreferenceTravelsInEachForm) {
  bson::D tags{{"dc", "east"}};
  // The one tag set is wrapped in an array, since a read preference lists tag sets in order of
  // preference.
  bson::D want_pref{{"mode", "secondaryPreferred"}, {"tags", bson::A{bson::Value(tags)}}};
  for (int wire_version : {3, 6}) {
    auto p = Peer(wire_version);
    Session s = MustDial(*p);
    s.SetMode(Mode::kSecondaryPreferred);
    s.SelectServers(tags);
    ASSERT_TRUE(s.Run("admin", {{"ping", 1}}));
    auto r = p->Commands().at(0);
    if (wire_version >= 6) {
      EXPECT_EQ(Sub(r.cmd, "$readPreference"), want_pref);
    } else {
      // Below version 6 the preference shows up twice: as the flag bit that lets a secondary
      // answer, and as $readPreference beside the command, which then has to move under $query.
      // With MSG it is one more field of the command.
      EXPECT_EQ(std::get<wire::Query>(r.msg.body).flags & wire::kQuerySecondaryOk, wire::kQuerySecondaryOk);
      EXPECT_EQ(Sub(r.cmd, "$query"), (bson::D{{"ping", 1}}));
      EXPECT_EQ(Sub(r.cmd, "$readPreference"), want_pref);
    }
  }
}

TEST(Command, ServerErrorsKeepTheirTextAndCode) {
  auto p = Peer(6, [](const Request& r) {
    if (r.name == "bogus") return Answer::Error("no such cmd: bogus", 59);
    return Answer::Ok();
  });
  Session s = MustDial(*p);
  auto r = s.Run("admin", {{"bogus", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no such cmd: bogus");
  // The detail travels with the error, so callers can tell failures apart by code without parsing
  // the text.
  const QueryError* qe = r.error().As<QueryError>();
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe->code, 59);
  // The connection stays usable after a command error.
  EXPECT_TRUE(s.Run("admin", {{"ping", 1}}));
  // Still one connection: the error reply was read whole, so the connection went back to the pool
  // and served the ping.
  EXPECT_EQ(p->connections(), 1);
}

TEST(Command, LegacyQueryFailureCarriesTheServerText) {
  auto p = Peer(2, [](const Request&) {
    // The form in which a legacy query fails: a reply flagged as a failure whose single document
    // holds $err. Wire version 2 is below the find command, so the driver sends a plain QUERY and
    // has to recognise this. The error is not returned by Iter but kept in the cursor, where Err
    // finds it.
    Answer a = Answer::Doc({{"$err", "not authorized on x to execute command { find }"}, {"code", 13}});
    a.flags = wire::kReplyQueryFailure;
    return a;
  });
  Session s = MustDial(*p);
  Cursor c = s.C("x", "y").Find().Iter();
  EXPECT_FALSE(c.NextRaw());
  EXPECT_EQ(c.Err().Text(), "not authorized on x to execute command { find }");
}

TEST(Connection, ServerClosingMidRequestGivesEOF) {
  // The peer hangs up in place of a reply, so the driver meets the end of the stream while it
  // waits for one.
  auto p = Peer(6, [](const Request& r) { return r.name == "drop" ? Answer::Close() : Answer::Ok(); });
  Session s = MustDial(*p);
  auto r = s.Run("admin", {{"drop", "c"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(base::ErrEOF())) << r.error().Text();
  // The broken connection left the pool; a new one serves the next request.
  EXPECT_TRUE(s.Run("admin", {{"ping", 1}}));
  // One connection from the dial, broken by the drop, and one made for the ping. A count of 1
  // would mean that the broken one had been used again.
  EXPECT_EQ(p->connections(), 2);
}

TEST(Connection, SocketTimeoutBoundsAnUnansweredRequest) {
  auto p = Peer(6, [](const Request& r) { return r.name == "slow" ? Answer::None() : Answer::Ok(); });
  Session s = MustDial(*p);
  // Set after the dial, so the 50 ms apply to the command and not to the handshake. Answer::None
  // keeps the connection open and silent, which makes the time-out the one way for the call to
  // end.
  s.SetSocketTimeout(std::chrono::milliseconds(50));
  auto r = s.Run("admin", {{"slow", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "i/o timeout");
}

TEST(Session, CopiesShareThePoolAcrossThreads) {
  std::atomic<int> served{0};
  auto p = Peer(6, [&](const Request&) {
    served++;
    return Answer::Ok();
  });
  Session master = MustDial(*p);
  {
    Session a = master.Copy();
    Session b = master.Copy();
    ASSERT_TRUE(a.Run("admin", {{"ping", 1}}));
    a.Close();
    ASSERT_TRUE(b.Run("admin", {{"ping", 1}}));
    // Fails inside the driver without reaching the peer, which the count of served requests below
    // relies on. Closing a has not harmed b, although both share the pool.
    EXPECT_FALSE(a.Run("admin", {{"ping", 1}}));  // closed
  }
  // a and b ran one after the other, so b could take the connection that a had put back.
  EXPECT_EQ(p->connections(), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      Session mine = master.Copy();
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(mine.Run("admin", {{"ping", i}}));
      mine.Close();
    });
  }
  for (auto& t : threads) t.join();
  // Two pings from a and b, then 4 threads with 25 each: 2 + 100 = 102. The ping on the closed
  // copy is not among them.
  EXPECT_EQ(served.load(), 102);
  // Each thread has at most one request in progress, so four connections can be busy at once; the
  // fifth allows for the one made before the threads began.
  EXPECT_LE(p->connections(), 5);
}

TEST(Session, CopiesKeepTheirOwnSettings) {
  auto p = Peer(6);
  Session master = MustDial(*p);
  master.SetMode(Mode::kNearest);
  Session copy = master.Copy();
  // Changed after the copy was made: the copy must keep kNearest, both in GetMode and in the
  // request it sends.
  master.SetMode(Mode::kPrimary);
  EXPECT_EQ(copy.GetMode(), Mode::kNearest);
  ASSERT_TRUE(copy.Run("admin", {{"ping", 1}}));
  EXPECT_EQ(*Field(Sub(p->Commands().at(0).cmd, "$readPreference"), "mode"), bson::Value("nearest"));
}

// ---- Queries and cursors ----

// Serves a collection of n documents {i: k} in batches of `batch`, over the
// find/getMore commands or the legacy QUERY/GET_MORE.
Answer ServeCollection(const Request& r, int n, int batch) {
  // Stops at n, so the last batch may be short, and a start at or beyond n gives an empty batch.
  auto docs_from = [&](int start) {
    bson::A out;
    for (int k = start; k < n && k < start + batch; ++k) out.push_back(bson::D{{"i", k}});
    return out;
  };
  // Tested by name before the opcode, because a find command can itself travel in a QUERY on
  // servers below version 6.
  if (r.name == "find" || r.name == "getMore") {
    int start = 0;
    if (r.name == "getMore") start = static_cast<int>(*Field(r.cmd, "getMore")->Get<int64_t>());
    // The cursor id is the position where the next batch starts, so the peer needs no state
    // between requests. With n = 7 and batch = 3, find returns 0 to 2 with id 3, getMore 3 returns
    // 3 to 5 with id 6, and getMore 6 returns the last one with id 0, which tells the driver that
    // the cursor has ended.
    int next = start + batch < n ? start + batch : 0;
    bson::D cursor{{"id", int64_t{next}},
                   {"ns", r.db + "." +
                              (r.name == "find" ? *Field(r.cmd, "find")->Get<std::string>()
                                                : *Field(r.cmd, "collection")->Get<std::string>())},
                   {r.name == "find" ? "firstBatch" : "nextBatch", docs_from(start)}};
    return Answer::Ok({{"cursor", std::move(cursor)}});
  }
  if (r.op() == wire::OpCode::kQuery || r.op() == wire::OpCode::kGetMore) {
    int start = 0;
    // The same numbering as for the commands, with the id read from the GET_MORE operation instead
    // of a command field.
    if (r.op() == wire::OpCode::kGetMore) start = static_cast<int>(std::get<wire::GetMore>(r.msg.body).cursor_id);
    Answer a;
    for (const auto& v : docs_from(start)) a.docs.push_back(*v.Get<bson::D>());
    a.empty_reply = a.docs.empty();
    a.cursor_id = start + batch < n ? start + batch : 0;
    return a;
  }
  return Answer::Ok();
}

TEST(Find, CommandCarriesEveryOptionAndCursorContinues) {
  // The peer ignores the filter, sort and skip: the seven documents test how the cursor continues,
  // and the options are judged by the recorded command alone.
  auto p = Peer(6, [](const Request& r) { return ServeCollection(r, 7, 3); });
  Session s = MustDial(*p);
  Cursor c = s.C("d", "c")
                 .Find(bson::D{{"x", bson::D{{"$gt", 1}}}})
                 .Sort({"-a", "b"})
                 .Skip(2)
                 .Batch(3)
                 .Snapshot()
                 .LogReplay()
                 .Iter();
  std::vector<int> seen;
  bson::D doc;
  while (c.Next(doc)) seen.push_back(*Field(doc, "i")->Get<int32_t>());
  EXPECT_FALSE(c.Err()) << c.Err().Text();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  auto cmds = p->Commands();
  // One find and two getMore commands: batches of 3, 3 and 1. The id 0 that comes with the last
  // one spares a further request.
  ASSERT_EQ(cmds.size(), 3u);
  // Sort fields "-a" and "b" become {a: -1, b: 1}, in the order given, since the order of sort
  // keys matters to the server.
  EXPECT_EQ(cmds[0].cmd, (bson::D{{"find", "c"},
                                  {"filter", bson::D{{"x", bson::D{{"$gt", 1}}}}},
                                  {"sort", bson::D{{"a", -1}, {"b", 1}}},
                                  {"skip", 2},
                                  {"batchSize", 3},
                                  {"snapshot", true},
                                  {"oplogReplay", true},
                                  {"$db", "d"}}));
  // Batch applies to the getMore as well as to the find. The id is the 3 that ServeCollection gave
  // with the first batch, as a 64-bit integer.
  EXPECT_EQ(cmds[1].cmd, (bson::D{{"getMore", int64_t{3}}, {"collection", "c"}, {"batchSize", 3}, {"$db", "d"}}));
  EXPECT_EQ(*Field(cmds[2].cmd, "getMore"), bson::Value(int64_t{6}));
}

TEST(Find, LegacyQueryWrapsModifiersAndContinuesWithGetMore) {
  auto p = Peer(3, [](const Request& r) { return ServeCollection(r, 5, 2); });
  Session s = MustDial(*p);
  // Version 3 lacks the find command, so these options must be expressed through the QUERY
  // operation.
  Cursor c = s.C("d", "c").Find(bson::D{{"x", 1}}).Sort({"-$natural"}).Snapshot().LogReplay().Batch(2).Iter();
  int n = 0;
  while (c.NextRaw()) ++n;
  EXPECT_FALSE(c.Err()) << c.Err().Text();
  EXPECT_EQ(n, 5);
  auto reqs = p->requests();
  ASSERT_EQ(reqs.size(), 4u);  // handshake, query, two GET_MOREs
  ASSERT_EQ(reqs[1].op(), wire::OpCode::kQuery);
  const auto& q = std::get<wire::Query>(reqs[1].msg.body);
  EXPECT_EQ(q.ns, "d.c");
  // Log replay is a flag bit of the QUERY here, while with the find command it is a field; the
  // other options become $ modifiers around the filter, which moves under $query.
  EXPECT_EQ(q.flags, wire::kQueryOplogReplay);
  EXPECT_EQ(q.to_return, 2);
  EXPECT_EQ(*bson::UnmarshalD(q.query),
            (bson::D{{"$query", bson::D{{"x", 1}}}, {"$orderby", bson::D{{"$natural", -1}}}, {"$snapshot", true}}));
  ASSERT_EQ(reqs[2].op(), wire::OpCode::kGetMore);
  const auto& g = std::get<wire::GetMore>(reqs[2].msg.body);
  EXPECT_EQ(g.ns, "d.c");
  // The first two documents came with id 2. The second GET_MORE carries 4 and gets the fifth
  // document and id 0.
  EXPECT_EQ(g.cursor_id, 2);
  EXPECT_EQ(g.to_return, 2);
}

TEST(Find, OneReturnsTheFirstOrNotFound) {
  for (int wire_version : {3, 6}) {
    int n = 0;
    // Captures n by reference: the collection is empty for the first query and has three documents
    // for the second, with no request under way when n changes.
    auto p = Peer(wire_version, [&](const Request& r) { return ServeCollection(r, n, 10); });
    Session s = MustDial(*p);
    auto none = s.C("local", "oplog.rs").Find().Sort({"-$natural"}).One();
    ASSERT_FALSE(none);
    // Compared by identity as well as by text, because callers tell an empty result from a failure
    // with SameAs.
    EXPECT_TRUE(none.error().SameAs(ErrNotFound())) << none.error().Text();
    EXPECT_EQ(none.error().Text(), "not found");
    n = 3;
    auto one = s.C("local", "oplog.rs").Find().Skip(1).One();
    ASSERT_TRUE(one) << one.error().Text();
    // Zero despite Skip(1), as the peer does not act on skip. The request is what shows that it
    // was sent.
    EXPECT_EQ(*Field(*one, "i"), bson::Value(0));
    auto last = p->Commands().back();
    if (wire_version >= 6) {
      // Limit 1 with singleBatch tells the server not to keep a cursor for a single document. The
      // older form says the same with a count of -1.
      EXPECT_EQ(*Field(last.cmd, "limit"), bson::Value(1));
      EXPECT_EQ(*Field(last.cmd, "singleBatch"), bson::Value(true));
    } else {
      EXPECT_EQ(std::get<wire::Query>(last.msg.body).to_return, -1);
      EXPECT_EQ(std::get<wire::Query>(last.msg.body).skip, 1);
    }
  }
}

TEST(Cursor, ClosingEarlyKillsTheServerCursor) {
  for (int wire_version : {3, 6}) {
    auto p = Peer(wire_version, [](const Request& r) { return ServeCollection(r, 10, 2); });
    Session s = MustDial(*p);
    // Without early requests the cursor is sure to be idle at Close. With a getMore in flight,
    // Close would read its reply first and then kill id 4, the id that comes with the second
    // batch, instead of 2.
    s.SetPrefetch(0);
    Cursor c = s.C("d", "c").Find().Batch(2).Iter();
    ASSERT_TRUE(c.NextRaw());
    EXPECT_FALSE(c.Close());
    // A closed cursor yields nothing more, even though a document of its first batch was still
    // unread.
    EXPECT_FALSE(c.NextRaw());
    // The old KILL_CURSORS operation has no reply, so Close may return before the peer has
    // recorded it; hence the wait.
    ASSERT_TRUE(p->WaitFor([&](const std::vector<Request>& rs) {
      return !rs.empty() && (rs.back().name == "killCursors" || rs.back().op() == wire::OpCode::kKillCursors);
    })) << wire_version;
    auto last = p->requests().back();
    if (wire_version >= 6) {
      EXPECT_EQ(last.cmd, (bson::D{{"killCursors", "c"}, {"cursors", bson::A{bson::Value(int64_t{2})}}, {"$db", "d"}}));
    } else {
      EXPECT_EQ(std::get<wire::KillCursors>(last.msg.body).cursor_ids, (std::vector<int64_t>{2}));
    }
  }
}

TEST(Cursor, PrefetchAsksForTheNextBatchEarly) {
  auto p = Peer(6, [](const Request& r) { return ServeCollection(r, 8, 4); });
  Session s = MustDial(*p);
  // After the first document 3 of 4 are left, and 3 <= 1.0 * 4, so that same NextRaw call sends
  // the getMore.
  s.SetPrefetch(1.0);
  Cursor c = s.C("d", "c").Find().Batch(4).Iter();
  ASSERT_TRUE(c.NextRaw());
  // Three documents of the first batch are still unread, yet the getMore is out.
  EXPECT_TRUE(p->WaitFor([](const std::vector<Request>& rs) { return rs.back().name == "getMore"; }));
  int n = 1;
  while (c.NextRaw()) ++n;
  // The batch asked for early joins on without a gap or a repeat: 4 + 4 documents, ended by the id
  // 0 of the second batch.
  EXPECT_EQ(n, 8);
  EXPECT_FALSE(c.Err());
}

TEST(Cursor, BuiltFromAFirstBatchContinuesOnTheNamedCollection) {
  auto p = Peer(6, [](const Request& r) {
    // Answers with id 0, so one getMore ends the cursor. The namespace it reports has a dot in the
    // collection part, as listing commands do.
    if (r.name == "getMore") {
      return Answer::Ok({{"cursor", bson::D{{"id", int64_t{0}},
                                            {"ns", "d.$cmd.listCollections"},
                                            {"nextBatch", bson::A{bson::D{{"name", "b"}}}}}}});
    }
    return Answer::Ok();
  });
  Session s = MustDial(*p);
  // The first document comes from the caller and 77 is the server's id for the rest, so the first
  // request this cursor makes is a getMore.
  Cursor c = s.C("d", "$cmd.listCollections").NewCursor({bson::RawDoc{Raw({{"name", "a"}})}}, 77);
  std::vector<std::string> names;
  bson::D doc;
  while (c.Next(doc)) names.push_back(*Field(doc, "name")->Get<std::string>());
  EXPECT_FALSE(c.Err());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p->Commands().at(0).cmd,
            (bson::D{{"getMore", int64_t{77}}, {"collection", "$cmd.listCollections"}, {"$db", "d"}}));
}

TEST(Cursor, ErrorsMidStreamSurfaceThroughErr) {
  auto p = Peer(6, [](const Request& r) {
    if (r.name == "getMore") return Answer::Error("cursor id 3 not found", 43);
    return ServeCollection(r, 10, 3);
  });
  Session s = MustDial(*p);
  s.SetPrefetch(0);
  Cursor c = s.C("d", "c").Find().Batch(3).Iter();
  int n = 0;
  while (c.NextRaw()) ++n;
  // The first batch is handed out in full before the failure shows. NextRaw gives nullopt for an
  // error and for the end alike, so Err is what tells a broken listing from a complete one.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(c.Err().Text(), "cursor id 3 not found");
}

// A document nested `levels` deep below its top, as raw bytes.
bson::RawDoc Nested(int levels) {
  // The innermost document, {x: 1}. Each pass below makes the result so far the value of field "d"
  // in a new document, so Nested(2) is {d: {d: {x: 1}}}.
  std::string doc = *bson::Marshal(bson::D{{"x", 1}});
  for (int i = 0; i < levels; ++i) {
    std::string outer;
    size_t start = bson::BeginDocument(outer);
    // A BSON element by hand: the type byte, the name with its zero byte, then the value.
    // EndDocument completes the document begun at start.
    outer.push_back(static_cast<char>(bson::Kind::kDocument));
    outer.append("d");
    outer.push_back('\0');
    outer.append(doc);
    EXPECT_FALSE(bson::EndDocument(outer, start));
    doc = std::move(outer);
  }
  return bson::RawDoc{std::move(doc)};
}

// The nesting limit has to count from each document itself, not from the reply around it.
// Otherwise a document at the permitted depth would be refused merely for having arrived in a
// cursor batch.
TEST(Cursor, BatchDocumentsCountTheirNestingFromThemselvesAndAreCheckedWhenHandedOut) {
  // A reply wraps each document three levels deep (reply, cursor, batch);
  // the documents before a bad one are still handed out.
  const bson::RawDoc broken{std::string("\x0c\0\0\0\x20x\0\0\0\0\0\0", 12)};  // unknown type 0x20
  struct Case {
    const char* name;
    bson::A first, next;
    // Documents expected over both batches before the end or the error. For the malformed case it
    // is 2: one from the first batch and one ahead of the broken document; the good one after it
    // must not appear.
    int handed_out;
    const char* error;  // empty: none
  };
  const std::vector<Case> cases = {
      {"deepest allowed in both batches",
       {Nested(bson::kMaxNesting), bson::D{{"i", 1}}},
       {Nested(bson::kMaxNesting), bson::D{{"i", 2}}},
       4,
       ""},
      {"too deep in the second batch",
       {bson::D{{"i", 1}}},
       {bson::D{{"i", 2}}, Nested(bson::kMaxNesting + 1)},
       2,
       "invalid document: invalid BSON: documents nested too deep"},
      {"too deep in the first batch", {Nested(bson::kMaxNesting + 1)}, {}, 0, "documents nested too deep"},
      {"malformed inside the second batch",
       {bson::D{{"i", 1}}},
       {bson::D{{"i", 2}}, broken, bson::D{{"i", 3}}},
       2,
       "invalid document: invalid BSON: unknown element type 0x20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Peer(6, [&](const Request& r) {
      bool find = r.name == "find";
      // The find leaves cursor 7 open and the getMore closes it with 0, so a case that gets past
      // its first batch sends exactly one getMore.
      bson::D cursor{
          {"id", int64_t{find ? 7 : 0}}, {"ns", "d.c"}, {find ? "firstBatch" : "nextBatch", find ? c.first : c.next}};
      return Answer::Ok({{"cursor", std::move(cursor)}});
    });
    Session s = MustDial(*p);
    s.SetPrefetch(0);
    Cursor cur = s.C("d", "c").Find().Iter();
    int n = 0;
    while (auto doc = cur.NextRaw()) {
      // Whatever is handed out must pass the full check, as Cursor::Next decodes it without
      // checking again.
      EXPECT_FALSE(bson::Validate(*doc));
      ++n;
    }
    EXPECT_EQ(n, c.handed_out);
    if (*c.error) {
      // Searches for a part of the text, since the words in front of it may differ with the place
      // where the document was checked.
      EXPECT_NE(cur.Err().Text().find(c.error), std::string::npos) << cur.Err().Text();
    } else {
      EXPECT_FALSE(cur.Err()) << cur.Err().Text();
    }
  }
}

TEST(Repair, ErrorTextPassesThroughTheCursor) {
  auto p = Peer(6, [](const Request& r) {
    if (r.name == "repairCursor") return Answer::Error("no such cmd: repairCursor", 59);
    return Answer::Ok();
  });
  Session s = MustDial(*p);
  // Repair returns a Cursor and has no other way to report a failure, so the refused command must
  // wait in the cursor until Err is asked.
  Cursor c = s.C("d", "c").Repair();
  EXPECT_FALSE(c.NextRaw());
  EXPECT_EQ(c.Err().Text(), "no such cmd: repairCursor");
  EXPECT_EQ(p->Commands().at(0).cmd, (bson::D{{"repairCursor", "c"}, {"$db", "d"}}));
}

// ---- Listing, counting, removing ----

TEST(Listing, DatabaseAndCollectionNamesInEveryForm) {
  // Version 2 has no listCollections, so the driver has to query system.namespaces; version 6 has
  // the command. Both must give the same names.
  for (int wire_version : {2, 6}) {
    auto p = Peer(wire_version, [](const Request& r) {
      // The named commands are matched before the opcode test further down, because at version 2
      // listDatabases arrives in a QUERY too.
      if (r.name == "listDatabases") {
        return Answer::Ok(
            {{"databases", bson::A{bson::D{{"name", "b"}, {"empty", false}}, bson::D{{"name", "a"}, {"empty", false}},
                                   bson::D{{"name", "e"}, {"empty", true}}}}});
      }
      if (r.name == "listCollections") {
        return Answer::Ok(
            {{"cursor", bson::D{{"id", int64_t{0}},
                                {"ns", "d.$cmd.listCollections"},
                                {"firstBatch", bson::A{bson::D{{"name", "y"}}, bson::D{{"name", "x"}}}}}}});
      }
      if (r.op() == wire::OpCode::kQuery) {  // system.namespaces
        Answer a;
        // system.namespaces gives full names, so the driver has to take off "d.", and it lists
        // indexes as well: "d.x.$_id_" must not be reported as a collection.
        a.docs = {bson::D{{"name", "d.y"}}, bson::D{{"name", "d.x"}}, bson::D{{"name", "d.x.$_id_"}}};
        return a;
      }
      return Answer::Ok();
    });
    Session s = MustDial(*p);
    auto dbs = s.DatabaseNames();
    ASSERT_TRUE(dbs) << dbs.error().Text();
    // "e" is left out because the server calls it empty, and the rest is sorted, although the peer
    // sent b before a.
    EXPECT_EQ(*dbs, (std::vector<std::string>{"a", "b"}));
    auto colls = s.CollectionNames("d");
    ASSERT_TRUE(colls) << colls.error().Text();
    EXPECT_EQ(*colls, (std::vector<std::string>{"x", "y"})) << wire_version;
    if (wire_version < 3) {
      EXPECT_EQ(std::get<wire::Query>(p->requests().back().msg.body).ns, "d.system.namespaces");
    }
  }
}

TEST(Collection, CountRemoveDropAndBuildInfo) {
  auto p = Peer(6, [](const Request& r) {
    if (r.name == "count") return Answer::Ok({{"n", 12}});
    if (r.name == "delete") return Answer::Ok({{"n", 3}});
    if (r.name == "drop") return Answer::Error("ns not found", 26);
    if (r.name == "buildInfo") return Answer::Ok({{"version", "4.0.3"}, {"versionArray", bson::A{4, 0, 3, 0}}});
    return Answer::Ok();
  });
  Session s = MustDial(*p);
  Collection c = s.C("d", "c");
  auto n = c.Count(bson::D{{"db", "x"}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 12);
  auto removed = c.RemoveAll(bson::D{{"k", 1}});
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 3);
  // The server's refusal is passed on; DropCollection does not treat a missing collection as
  // success.
  EXPECT_EQ(c.DropCollection().Text(), "ns not found");
  auto info = s.GetBuildInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "4.0.3");
  EXPECT_EQ(info->version_array, (std::vector<int>{4, 0, 3, 0}));
  auto cmds = p->Commands();
  EXPECT_EQ(cmds[0].cmd, (bson::D{{"count", "c"}, {"query", bson::D{{"db", "x"}}}, {"$db", "d"}}));
  // Limit 0 in a delete means every match, which RemoveAll promises. A limit of 1 would remove a
  // single document.
  EXPECT_EQ(cmds[1].cmd, (bson::D{{"delete", "c"},
                                  {"deletes", bson::A{bson::D{{"q", bson::D{{"k", 1}}}, {"limit", 0}}}},
                                  {"ordered", true},
                                  {"$db", "d"}}));
  // The commands are count, delete, drop and buildInfo in that order, so index 3 is buildInfo,
  // which runs on admin and not on the collection's database.
  EXPECT_EQ(cmds[3].db, "admin");
}

// ---- Inserts ----

std::vector<std::string> Docs(int n, size_t pad = 0) {
  std::vector<std::string> out;
  // The _id equals the position, so a test can tell from a recorded document which one it was. pad
  // sets the size of the documents.
  for (int i = 0; i < n; ++i) out.push_back(Raw({{"_id", i}, {"pad", std::string(pad, 'p')}}));
  return out;
}

TEST(Insert, MsgSendsDocumentSequencesSplitByTheBatchLimit) {
  // A limit of 3 splits the seven documents into batches of 3, 3 and 1.
  auto p = Peer(6, nullptr, {{"maxWriteBatchSize", 3}});
  Session s = MustDial(*p);
  s.SetSafe(Safe{.wmode = "majority", .wtimeout = 500, .j = true});
  s.SetBypassDocumentValidation(true);
  Bulk b = s.C("d", "c").NewBulk();
  auto docs = Docs(7);
  for (const auto& d : docs) b.Insert(d);
  ASSERT_FALSE(b.Run());
  auto cmds = p->Commands();
  ASSERT_EQ(cmds.size(), 3u);
  std::vector<std::string> sent;
  for (const auto& r : cmds) {
    ASSERT_EQ(r.op(), wire::OpCode::kMsg);
    // The documents travel in a section of their own beside the command, so the command compared
    // below has no documents field, and the bytes can be compared with what was queued.
    EXPECT_EQ(std::get<wire::Msg>(r.msg.body).sequences.at(0).identifier, "documents");
    EXPECT_EQ(r.cmd, (bson::D{{"insert", "c"},
                              {"ordered", true},
                              {"writeConcern", bson::D{{"w", "majority"}, {"j", true}, {"wtimeout", 500}}},
                              {"bypassDocumentValidation", true},
                              {"$db", "d"}}));
    sent.insert(sent.end(), r.docs.begin(), r.docs.end());
  }
  // Joined over all batches: nothing lost, repeated, reordered or encoded anew.
  EXPECT_EQ(sent, docs);
  EXPECT_EQ(cmds[0].docs.size(), 3u);
  EXPECT_EQ(cmds[2].docs.size(), 1u);
  // The queue is empty after a run.
  EXPECT_EQ(b.size(), 0u);
  // Running an empty bulk succeeds without sending anything, as the unchanged count of commands
  // shows.
  EXPECT_FALSE(b.Run());
  EXPECT_EQ(p->Commands().size(), 3u);
}

TEST(Insert, BatchesRespectTheMessageSize) {
  // Documents of about 1 MiB against a 3 MiB message limit.
  auto p = Peer(6, nullptr, {{"maxMessageSizeBytes", 3 * 1024 * 1024}});
  Session s = MustDial(*p);
  Bulk b = s.C("d", "c").NewBulk();
  for (const auto& d : Docs(5, 1024 * 1024)) b.Insert(d);
  ASSERT_FALSE(b.Run());
  auto cmds = p->Commands();
  size_t total = 0;
  for (const auto& r : cmds) {
    // The limit is checked against the whole message, so the header and the command have to be
    // counted along with the documents.
    EXPECT_LE(r.bytes.size(), 3u * 1024 * 1024);
    total += r.docs.size();
  }
  EXPECT_EQ(total, 5u);
  // Each document is a little over 1 MiB with its other fields, so three do not fit into 3 MiB. At
  // most two go into a message, and five documents need three or more.
  EXPECT_GE(cmds.size(), 3u);
}

TEST(Insert, WriteErrorsOrderedStopsUnorderedGoesOn) {
  auto handler = [](const Request& r) {
    if (r.name != "insert") return Answer::Ok();
    // Every document with an even _id in this batch fails.
    bson::A errs;
    // The index reported is the position in this batch, as a server gives it. Turning it into a
    // position in the whole bulk is the driver's work and is what the test checks.
    for (size_t i = 0; i < r.docs.size(); ++i) {
      auto d = *bson::UnmarshalD(r.docs[i]);
      int id = *Field(d, "_id")->Get<int32_t>();
      if (id % 2 == 0 && id > 0) {
        errs.push_back(bson::D{{"index", static_cast<int>(i)},
                               {"code", 11000},
                               {"errmsg", "E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: " +
                                              std::to_string(id) + " }"}});
      }
    }
    bson::D reply{{"n", static_cast<int>(r.docs.size() - errs.size())}};
    if (!errs.empty()) reply.push_back({"writeErrors", errs});
    return Answer::Ok(reply);
  };
  auto docs = Docs(6);
  {
    auto p = Peer(6, handler, {{"maxWriteBatchSize", 2}});
    Session s = MustDial(*p);
    Bulk b = s.C("d", "c").NewBulk();
    for (const auto& d : docs) b.Insert(d);
    base::Error err = b.Run();
    EXPECT_EQ(err.Text(), "E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: 2 }");
    const BulkError* be = err.As<BulkError>();
    ASSERT_NE(be, nullptr);
    ASSERT_EQ(be->cases.size(), 1u);
    // The batches are {0, 1}, {2, 3} and {4, 5}. The peer reports index 0 of the second batch, and
    // the two documents sent before it make that 2.
    EXPECT_EQ(be->cases[0].index, 2);
    EXPECT_EQ(be->cases[0].code, 11000);
    EXPECT_EQ(p->Commands().size(), 2u);  // stopped after the failing batch
  }
  {
    auto p = Peer(6, handler, {{"maxWriteBatchSize", 2}});
    Session s = MustDial(*p);
    Bulk b = s.C("d", "c").NewBulk();
    b.Unordered();
    for (const auto& d : docs) b.Insert(d);
    base::Error err = b.Run();
    // With several failures the text is a heading and one line for each. A single failure, as in
    // the ordered case, gives the server's message alone.
    EXPECT_EQ(err.Text(),
              "multiple errors in bulk operation:\n"
              "  - E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: 2 }\n"
              "  - E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: 4 }\n");
    ASSERT_NE(err.As<BulkError>(), nullptr);
    EXPECT_EQ(err.As<BulkError>()->cases.at(1).index, 4);
    auto cmds = p->Commands();
    // All three batches were sent although the second one had a failure.
    EXPECT_EQ(cmds.size(), 3u);
    EXPECT_EQ(*Field(cmds[0].cmd, "ordered"), bson::Value(false));
  }
}

TEST(Insert, ADocumentTheEncoderRefusesIsItsOwnWriteErrorAndTheRestIsSent) {
  // Six bytes whose last is not zero, between good documents.
  const std::string bad("\x06\x00\x00\x00\x0a\x01", 6);
  auto docs = Docs(5);
  struct Case {
    std::string name;
    bool ordered;
    bool ack;
    // Ids, not positions: the bad document has no _id to compare and stands at position 2 of the
    // queue, so the good ones with ids 2, 3 and 4 move to positions 3, 4 and 5.
    std::vector<int> sent_ids;  // the good documents that reach the peer
  } cases[] = {
      {"unordered", false, true, {0, 1, 2, 3, 4}},
      {"unacknowledged", false, false, {0, 1, 2, 3, 4}},
      {"ordered stops at it", true, true, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Peer(6, nullptr, {{"maxWriteBatchSize", 2}});
    Session s = MustDial(*p);
    // Without Safe the server sends no reply, yet the error below is still expected: the driver
    // finds the bad document itself while it builds the message.
    if (!c.ack) s.SetSafe(std::nullopt);
    Bulk b = s.C("d", "c").NewBulk();
    if (!c.ordered) b.Unordered();
    for (size_t i = 0; i < docs.size(); ++i) {
      // Queued without a check; the refusal comes from Run. The queue is then 0, 1, bad, 2, 3, 4.
      if (i == 2) b.Insert(bad);
      b.Insert(docs[i]);
    }
    base::Error err = b.Run();
    EXPECT_EQ(err.Text(), "cannot encode sequence document: document does not end with a zero byte");
    const BulkError* be = err.As<BulkError>();
    ASSERT_NE(be, nullptr);
    ASSERT_EQ(be->cases.size(), 1u);
    // The position in the queue, counting the refused document, as for errors that the server
    // reports.
    EXPECT_EQ(be->cases[0].index, 2);
    auto ids = [](const std::vector<Request>& rs) {
      std::vector<int> out;
      for (const auto& r : rs) {
        for (const auto& d : r.docs) out.push_back(*Field(*bson::UnmarshalD(d), "_id")->Get<int32_t>());
      }
      return out;
    };
    // Unacknowledged inserts reach the peer after Run has returned.
    p->WaitFor([&](const std::vector<Request>& rs) { return ids(rs).size() >= c.sent_ids.size(); });
    // Compares the ids exactly: the ordered bulk must not have sent anything queued after the bad
    // document, and the unordered ones must not have lost a good neighbour.
    EXPECT_EQ(ids(p->Commands()), c.sent_ids);
  }
}

// Borrowed documents go out byte for byte as the framing of an insert over
// MSG lays it out: the 16-byte header, the flag bits, a kind-0 section with
// the command, and a kind-1 section "documents" holding exactly the caller's
// concatenated documents.
TEST(Insert, BorrowedDocumentsAreTheDocumentSequenceOnTheWire) {
  // Four bytes, lowest first, the byte order of integers in the wire protocol and in BSON lengths.
  // For example, 2013 gives dd 07 00 00.
  auto le32 = [](uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return b;
  };
  std::string docs;
  for (const auto& d : Docs(5, 300)) docs += d;
  struct Case {
    const char* name;
    bool ack, ordered;
  } cases[] = {{"acknowledged, ordered", true, true}, {"unacknowledged, unordered", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Peer(6);
    Session s = MustDial(*p);
    if (!c.ack) s.SetSafe(std::nullopt);
    Bulk b = s.C("d", "c").NewBulk();
    if (!c.ordered) b.Unordered();
    b.InsertBorrowed(docs);
    // The five documents are told apart by walking their length prefixes, since they lie back to
    // back in one string.
    EXPECT_EQ(b.size(), 5u);
    ASSERT_FALSE(b.Run());
    ASSERT_TRUE(p->WaitFor([](const std::vector<Request>& rs) { return rs.back().name == "insert"; }));
    const std::string got = p->Commands().at(0).bytes;
    ASSERT_GE(got.size(), 16u);

    bson::D cmd{{"insert", "c"}, {"ordered", c.ordered}};
    // The unacknowledged form states w: 0 in the command besides setting the flag bit. With the
    // session's default settings no writeConcern field is expected.
    if (!c.ack) cmd.push_back({"writeConcern", bson::D{{"w", 0}}});
    cmd.push_back({"$db", "d"});
    std::string body;
    body += le32(c.ack ? 0 : 2);  // flag bits: more-to-come when no reply is wanted
    body += '\0' + Raw(cmd);
    // The section's size counts itself (4 bytes), the name with its zero byte (sizeof gives 10 for
    // "documents") and the documents, but not the kind byte in front.
    body += '\1' + le32(static_cast<uint32_t>(4 + sizeof("documents") + docs.size())) + "documents" + '\0' + docs;
    // The length at the start of the header covers the whole message, including the 16 header
    // bytes.
    std::string want = le32(static_cast<uint32_t>(16 + body.size()));
    want += got.substr(4, 4);  // the request id is the driver's choice
    // The rest of the header: 0, because this answers no earlier message, and 2013, the opcode of
    // MSG.
    want += le32(0) + le32(2013) + body;
    // Compared as a bool on purpose: EXPECT_EQ would print kilobytes of binary data on a mismatch,
    // where the two sizes say more.
    EXPECT_TRUE(got == want) << "sent " << got.size() << " bytes, want " << want.size();
  }
}

// A stretch that is not a whole document is refused on its own; the whole
// documents before it are sent.
TEST(Insert, BorrowedBytesThatAreNotADocumentBecomeOneWriteError) {
  auto p = Peer(6);
  Session s = MustDial(*p);
  Bulk b = s.C("d", "c").NewBulk();
  b.Unordered();
  auto docs = Docs(2);
  // The nine bytes at the end start with the length of a full document, which is more than what
  // remains, so they cannot be split off as a document and are queued as one bad entry.
  const std::string bytes = docs[0] + docs[1] + docs[0].substr(0, 9);  // must outlive Run
  b.InsertBorrowed(bytes);
  EXPECT_EQ(b.size(), 3u);
  base::Error err = b.Run();
  const BulkError* be = err.As<BulkError>();
  ASSERT_NE(be, nullptr) << err.Text();
  ASSERT_EQ(be->cases.size(), 1u);
  EXPECT_EQ(be->cases[0].index, 2);
  // The two whole documents went out in the first command, without the nine stray bytes.
  EXPECT_EQ(p->Commands().at(0).docs, docs);
}

TEST(Insert, WriteConcernErrorIsReported) {
  auto p = Peer(6, [](const Request& r) {
    if (r.name != "insert") return Answer::Ok();
    return Answer::Ok(
        {{"n", 1}, {"writeConcernError", bson::D{{"code", 64}, {"errmsg", "waiting for replication timed out"}}}});
  });
  Session s = MustDial(*p);
  base::Error err = s.C("d", "c").Insert(bson::D{{"_id", 1}});
  EXPECT_EQ(err.Text(), "waiting for replication timed out");
  // The write ran: the error says so by its kind, and keeps the code.
  const WriteConcernError* wce = err.As<WriteConcernError>();
  ASSERT_NE(wce, nullptr);
  // A WriteConcernError is also a QueryError, so the code can be read either way, but it is not a
  // BulkError: no document was refused.
  EXPECT_EQ(wce->code, 64);
  EXPECT_EQ(err.As<BulkError>(), nullptr);
}

TEST(Insert, AnInsertRefusedAsAWholeIsACommandErrorOfNoWrite) {
  // As a user without the right to write meets it: no document ran.
  const std::string refusal = "not authorized on d to execute command { insert: \"c\" }";
  for (bool ordered : {true, false}) {
    // The two ways a refusal can arrive: an ordered Send reads the reply itself, while an
    // unordered one leaves it to the next call, here Flush. The error must be the same in both.
    SCOPED_TRACE(ordered ? "ordered" : "unordered, pipelined");
    auto p = Peer(6, [&](const Request& r) {
      if (r.name == "insert") return Answer::Error(refusal, 13);
      return Answer::Ok();
    });
    Session s = MustDial(*p);
    Bulk b = s.C("d", "c").NewBulk();
    if (!ordered) b.Unordered();
    for (const auto& d : Docs(3)) b.Insert(d);
    // A pipelined batch's reply is read by the next call.
    base::Error err = b.Send();
    if (!ordered) {
      EXPECT_FALSE(err) << err.Text();
      err = b.Flush();
    }
    EXPECT_EQ(err.Text(), refusal);
    const QueryError* qe = err.As<QueryError>();
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe->code, 13);
    // WriteConcernError is the narrower type, and finding it would tell the caller that the write
    // had run. A refused command has to be a plain QueryError.
    EXPECT_EQ(err.As<WriteConcernError>(), nullptr);
    EXPECT_EQ(err.As<BulkError>(), nullptr);
  }
}

TEST(Insert, UnacknowledgedWritesExpectNoReply) {
  auto p = Peer(6, [](const Request& r) {
    // Answering would be a protocol fault; the test fails by time-out if the
    // driver waited.
    if (r.name == "insert") return Answer::Error("should not be read", 1);
    return Answer::Ok();
  });
  Session s = MustDial(*p);
  s.SetSafe(std::nullopt);
  // Turns a driver that wrongly waits for a reply into a failed test after two seconds.
  s.SetSocketTimeout(std::chrono::milliseconds(2000));
  ASSERT_FALSE(s.C("d", "c").Insert(bson::D{{"_id", 1}}));
  // Run returns as soon as the bytes are written, so the peer may not have recorded the insert
  // yet.
  ASSERT_TRUE(p->WaitFor([](const std::vector<Request>& rs) { return rs.back().name == "insert"; }));
  auto r = p->Commands().at(0);
  // This flag tells the server not to reply. Without it a reply would stay unread on the
  // connection, and the next command would take it for its own.
  EXPECT_EQ(std::get<wire::Msg>(r.msg.body).flags & wire::kMsgMoreToCome, wire::kMsgMoreToCome);
  EXPECT_EQ(Sub(r.cmd, "writeConcern"), (bson::D{{"w", 0}}));
  // The connection is still in step for the next command.
  EXPECT_TRUE(s.Run("admin", {{"ping", 1}}));
}

// The indexes of a bulk error's cases (none for no error).
std::vector<int64_t> Indexes(const base::Error& err) {
  std::vector<int64_t> out;
  // No error gives an empty list, so a test can write the expected result of a call as a plain
  // list. An error of another kind is recorded as a failure.
  if (!err) return out;
  const BulkError* be = err.As<BulkError>();
  EXPECT_NE(be, nullptr) << err.Text();
  if (be) {
    for (const auto& c : be->cases) out.push_back(c.index);
  }
  return out;
}

// Answers inserts with a duplicate-key write error for every document whose
// _id is a multiple of 3 (0 excepted), by its index in the batch.
Answer FailMultiplesOfThree(const Request& r) {
  if (r.name != "insert") return Answer::Ok();
  bson::A errs;
  for (size_t i = 0; i < r.docs.size(); ++i) {
    int id = *Field(*bson::UnmarshalD(r.docs[i]), "_id")->Get<int32_t>();
    // _id 0 is excepted although it is a multiple of 3, so the first document succeeds.
    if (id > 0 && id % 3 == 0) {
      errs.push_back(bson::D{{"index", static_cast<int>(i)}, {"code", 11000}, {"errmsg", "dup " + std::to_string(id)}});
    }
  }
  bson::D reply{{"n", static_cast<int>(r.docs.size() - errs.size())}};
  if (!errs.empty()) reply.push_back({"writeErrors", errs});
  return Answer::Ok(reply);
}

// Unordered acknowledged batches go out before the previous reply is read;
// each reply's write errors come back exactly once, indexed by the
// document's place in the whole bulk, from the call after the one that sent
// them, and Flush brings the last.
TEST(Insert, PipelinedRepliesAreMatchedToTheirBatches) {
  auto p = Peer(6, FailMultiplesOfThree);
  Session s = MustDial(*p);
  Bulk b = s.C("d", "c").NewBulk();
  b.Unordered();
  auto docs = Docs(10);
  // Batches of two, from one buffer the caller rewrites after each Send.
  std::string buffer;
  std::vector<std::vector<int64_t>> reported;
  for (size_t i = 0; i < docs.size(); i += 2) {
    buffer = docs[i] + docs[i + 1];
    b.InsertBorrowed(buffer);
    reported.push_back(Indexes(b.Send()));
    // Spoils the bytes straight after Send. If the driver still had to read from the borrowed
    // buffer, the documents compared below would be damaged.
    buffer.assign(buffer.size(), '\xff');  // the bytes were written: reusable
  }
  reported.push_back(Indexes(b.Flush()));
  // The batches are {0,1}, {2,3}, {4,5}, {6,7} and {8,9}. The reply to the second batch, with the
  // error of 3, is read by the third Send; that of the fourth, with 6, by the fifth Send; and
  // Flush reads the last one, with 9. The indexes are positions in the whole bulk, so they equal
  // the ids.
  EXPECT_EQ(reported, (std::vector<std::vector<int64_t>>{{}, {}, {3}, {}, {6}, {9}}));
  EXPECT_FALSE(b.Flush()) << "nothing is reported twice";
  std::vector<std::string> sent;
  for (const auto& r : p->Commands()) sent.insert(sent.end(), r.docs.begin(), r.docs.end());
  EXPECT_EQ(sent, docs) << "each batch arrived whole, in order, as it was before the buffer was reused";
  // The connection is back in step and in the pool.
  EXPECT_TRUE(s.Run("admin", {{"ping", 1}}));
  // One connection for all the inserts and the ping: had a reply been left unread or matched
  // wrongly, the ping would have failed or needed a new one.
  EXPECT_EQ(p->connections(), 1);
}

// Send returns before the server has answered only where the outcome may
// come later: an ordered bulk reads each reply before it sends on.
TEST(Insert, OnlyUnorderedAcknowledgedSendsLeaveTheReplyOutstanding) {
  struct Case {
    const char* name;
    bool ordered;
    bool answered_at_return;
  } cases[] = {{"unordered", false, false}, {"ordered", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> answered{false};
    auto p = Peer(6, [&](const Request& r) {
      if (r.name != "insert") return Answer::Ok();
      // Holds the answer until the test has seen Send return (or a second
      // has passed, which is what lets an ordered Send return at all).
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(1), [&] { return released; });
      // Set before the answer is returned, so a Send that has read the reply must find it true. If
      // it is false after Send, then Send did not wait for the reply.
      answered = true;
      return FailMultiplesOfThree(r);
    });
    Session s = MustDial(*p);
    Bulk b = s.C("d", "c").NewBulk();
    if (!c.ordered) b.Unordered();
    for (const auto& d : Docs(4)) b.Insert(d);
    base::Error sent = b.Send();
    EXPECT_EQ(answered.load(), c.answered_at_return);
    {
      // Changed under the lock that the handler holds while it tests the flag, so the wake-up
      // cannot fall between that test and its wait.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    base::Error flushed = b.Flush();
    // The write error of _id 3 is reported by exactly one of the two calls.
    EXPECT_EQ(Indexes(c.ordered ? sent : flushed), (std::vector<int64_t>{3}));
    // The other call must succeed, so the error is neither lost nor reported twice.
    EXPECT_FALSE(c.ordered ? flushed : sent);
  }
}

// A connection lost with batches in flight is reported (as EOF) by the call
// that finds it, never as success; the bulk goes on over a new connection.
TEST(Insert, PipelinedConnectionLossIsReported) {
  struct Case {
    const char* name;
    // With the peer hanging up at insert 1, the first Send has already returned, so the second one
    // finds the loss when it looks for the reply. At insert 2 the second Send still reads a good
    // first reply, and the loss is left for Flush.
    int close_at;       // the insert (1, 2, ...) at which the peer hangs up
    int error_at_call;  // the call that reports it: 1 and 2 are Sends, 3 the Flush
  } cases[] = {{"before the first reply", 1, 2}, {"before the second reply", 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> inserts{0};
    auto p = Peer(6, [&](const Request& r) {
      if (r.name != "insert") return Answer::Ok();
      // Counts inserts across connections, so the peer hangs up once and later inserts are
      // answered, whichever connection they come on.
      return ++inserts == c.close_at ? Answer::Close() : Answer::Ok();
    });
    Session s = MustDial(*p);
    Bulk b = s.C("d", "c").NewBulk();
    b.Unordered();
    auto docs = Docs(3, 64 * 1024);
    std::vector<base::Error> results;
    for (int i = 0; i < 2; ++i) {
      b.InsertBorrowed(docs[static_cast<size_t>(i)]);
      results.push_back(b.Send());
    }
    results.push_back(b.Flush());
    for (int call = 1; call <= 3; ++call) {
      // Calls are numbered from 1 as in the table, results from 0.
      const base::Error& err = results[static_cast<size_t>(call - 1)];
      if (call == c.error_at_call) {
        EXPECT_TRUE(err.SameAs(base::ErrEOF())) << call << ": " << err.Text();
      } else {
        EXPECT_FALSE(err) << call << ": " << err.Text();
      }
    }
    // A new connection carries the next batch.
    b.InsertBorrowed(docs[2]);
    EXPECT_FALSE(b.Run());
    // The one from the dial, which the peer closed, and its single replacement.
    EXPECT_EQ(p->connections(), 2);
  }
}

// The server answers a batch with a reply larger than the socket buffers
// before it reads the next request, while the driver writes a next batch
// larger than them: neither side may wait for the other forever.
TEST(Insert, APipelinedBatchIsWrittenWhileALongReplyArrives) {
  constexpr int kErrors = 1000;
  constexpr size_t kErrmsgSize = 12 * 1024;  // about 12 MB of reply
  auto p = Peer(6, [&](const Request& r) {
    if (r.name != "insert") return Answer::Ok();
    int first = *Field(*bson::UnmarshalD(r.docs.at(0)), "_id")->Get<int32_t>();
    // Batches are told apart by their first _id: the small batch starts at 0 and gets the huge
    // reply, the large one starts at 1000 and simply succeeds.
    if (first != 0) return Answer::Ok({{"n", static_cast<int>(r.docs.size())}});
    bson::A errs;
    for (int i = 0; i < kErrors; ++i) {
      errs.push_back(bson::D{{"index", i}, {"code", 11000}, {"errmsg", std::string(kErrmsgSize, 'e')}});
    }
    return Answer::Ok({{"n", 0}, {"writeErrors", errs}});
  });
  Session s = MustDial(*p);
  // A stuck write fails the test instead of hanging it.
  s.SetSocketTimeout(std::chrono::seconds(30));
  Bulk b = s.C("d", "c").NewBulk();
  b.Unordered();
  std::string small;
  for (const auto& d : Docs(kErrors)) small += d;
  b.InsertBorrowed(small);
  // Returns while the long reply is still on its way. From here the peer is writing about 12 MB
  // that nobody reads until the next Send.
  ASSERT_FALSE(b.Send());
  std::string large;  // 24 documents of 1 MiB, about 24 MB
  // The ids go on from the first batch, so the first one here is 1000 and not 0, which the handler
  // relies on.
  for (int i = 0; i < 24; ++i) large += Raw({{"_id", kErrors + i}, {"pad", std::string(1 << 20, 'p')}});
  b.InsertBorrowed(large);
  // If this Send wrote all of its 24 MB before reading, the peer would be stuck writing its reply
  // and would not read the request. The driver has to take in the reply while it writes. Its
  // result belongs to the first batch.
  base::Error err = b.Send();
  std::vector<int64_t> want(kErrors);
  for (int i = 0; i < kErrors; ++i) want[static_cast<size_t>(i)] = i;
  // One case for each of the 1000 documents, in order: the long reply was read completely. The
  // large batch had no errors, so Flush succeeds.
  EXPECT_EQ(Indexes(err), want);
  EXPECT_FALSE(b.Flush());
  auto cmds = p->Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1].docs.size(), 24u);
}

TEST(Insert, OlderServersGetTheDocumentsArrayOrInsertWithGetLastError) {
  auto docs = Docs(3);
  {
    // Version 3 has write commands but no MSG, so the insert command goes out in a QUERY with its
    // documents as an array field.
    auto p = Peer(3);
    Session s = MustDial(*p);
    Bulk b = s.C("d", "c").NewBulk();
    for (const auto& d : docs) b.Insert(d);
    ASSERT_FALSE(b.Run());
    auto r = p->Commands().at(0);
    ASSERT_EQ(r.op(), wire::OpCode::kQuery);
    EXPECT_EQ(std::get<wire::Query>(r.msg.body).ns, "d.$cmd");
    const bson::Value* arr = Field(r.cmd, "documents");
    ASSERT_TRUE(arr && arr->Is<bson::A>());
    ASSERT_EQ(arr->Get<bson::A>()->size(), 3u);
    // Encoding the third array element again gives the bytes that were queued, so the document
    // went through the array form unchanged.
    EXPECT_EQ(Raw(*(*arr->Get<bson::A>())[2].Get<bson::D>()), docs[2]);
  }
  {
    // Version 1 has no write commands. The INSERT operation has no reply, so the outcome has to be
    // asked for with getLastError, whose err field holds the failure.
    auto p = Peer(1, [](const Request& r) {
      if (r.name == "getLastError") {
        return Answer::Ok(
            {{"err", "E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: 1 }"}, {"code", 11000}});
      }
      return Answer::Ok();
    });
    Session s = MustDial(*p);
    s.SetSafe(Safe{.w = 2});
    Bulk b = s.C("d", "c").NewBulk();
    b.Unordered();
    for (const auto& d : docs) b.Insert(d);
    base::Error err = b.Run();
    EXPECT_EQ(err.Text(), "E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: 1 }");
    auto reqs = p->Commands();
    ASSERT_EQ(reqs.size(), 2u);
    ASSERT_EQ(reqs[0].op(), wire::OpCode::kInsert);
    const auto& ins = std::get<wire::Insert>(reqs[0].msg.body);
    EXPECT_EQ(ins.ns, "d.c");
    // The INSERT operation's way of saying unordered: go on after a document that fails.
    EXPECT_EQ(ins.flags, wire::kInsertContinueOnError);
    EXPECT_EQ(reqs[0].docs, docs);
    // The write concern travels with getLastError, since INSERT has no place for one.
    EXPECT_EQ(reqs[1].cmd, (bson::D{{"getLastError", 1}, {"w", 2}}));
  }
  {
    // Unacknowledged on the oldest form: INSERT alone.
    auto p = Peer(0);
    Session s = MustDial(*p);
    s.SetSafe(std::nullopt);
    ASSERT_FALSE(s.C("d", "c").Insert(docs[0]));
    ASSERT_TRUE(s.Run("admin", {{"ping", 1}}));
    auto reqs = p->Commands();
    // Exactly two requests: with no write concern no getLastError is sent between the INSERT and
    // the ping.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].op(), wire::OpCode::kInsert);
    EXPECT_EQ(reqs[1].name, "ping");
  }
}

// ---- Authentication ----

// The server side of SCRAM-SHA-256 for one user.
class ScramServer {
 public:
  ScramServer(std::string user, std::string password) : user_(std::move(user)) {
    salt_ = "0123456789abcdef";
    // What the server keeps in place of the password. The 4096 rounds must equal the i=4096
    // announced in the first answer, from which the client derives the same value.
    salted_ = *crypto::Pbkdf2Sha256(password, salt_, 4096);
  }

  // Takes one conversation at a time: saslStart stores the two opening messages, and saslContinue
  // needs them to rebuild the text that both sides sign. A second saslStart in between would
  // replace them.
  Answer Handle(const Request& r) {
    auto payload = [&]() {
      const auto* b = Field(r.cmd, "payload")->Get<bson::Binary>();
      return b ? b->data : std::string();
    };
    if (r.name == "saslStart") {
      EXPECT_EQ(*Field(r.cmd, "mechanism"), bson::Value("SCRAM-SHA-256"));
      std::string first = payload();
      // "n,," says that the client uses no channel binding and no separate authorization name.
      // These three characters are cut off, because the signed text uses the message without them.
      if (!first.starts_with("n,,")) return Answer::Error("bad gs2 header", 17);
      client_first_bare_ = first.substr(3);
      std::string nonce = client_first_bare_.substr(client_first_bare_.find(",r=") + 3);
      // The message reads "n=alice,r=...": skipping "n=" and stopping before the comma, at 7,
      // leaves the five characters of the name.
      if (client_first_bare_.substr(2, client_first_bare_.find(',') - 2) != user_) {
        return Answer::Error("Authentication failed.", 18);
      }
      // The server's nonce has to begin with the client's own, by which the client knows that the
      // answer belongs to its request.
      server_first_ = "r=" + nonce + "SERVERNONCE,s=" + Base64Encode(salt_) + ",i=4096";
      return Answer::Ok({{"conversationId", 1}, {"payload", bson::Binary{0, server_first_}}, {"done", false}});
    }
    if (r.name == "saslContinue") {
      std::string final_msg = payload();
      // The signature below is sent with done: false, so the client has to come back once more
      // with an empty payload before the conversation counts as finished.
      if (final_msg.empty()) return Answer::Ok({{"conversationId", 1}, {"payload", bson::Binary{}}, {"done", true}});
      size_t p = final_msg.find(",p=");
      std::string without_proof = final_msg.substr(0, p);
      // The text both sides sign: the client's first message without its header, the server's
      // first message, and the client's last one up to its proof, joined by commas. A changed byte
      // in any part makes the proof fail.
      std::string auth = client_first_bare_ + "," + server_first_ + "," + without_proof;
      std::string client_key = crypto::HmacSha256(salted_, "Client Key");
      std::string stored = crypto::Sha256(client_key);
      std::string sig = crypto::HmacSha256(stored, auth);
      auto proof = Base64Decode(final_msg.substr(p + 3));
      std::string recovered = *proof;
      // The proof is the client key XORed with the signature, so XORing with the same signature
      // gives the key back. Its hash must equal the stored one; the server can check the client
      // without holding the client key itself.
      for (size_t i = 0; i < recovered.size(); ++i) recovered[i] = static_cast<char>(recovered[i] ^ sig[i]);
      if (crypto::Sha256(recovered) != stored) return Answer::Error("Authentication failed.", 18);
      // Proves to the client that the server knows the salted password too. It is made from a
      // different key than the client's proof, so the proof cannot simply be sent back.
      std::string server_sig = crypto::HmacSha256(crypto::HmacSha256(salted_, "Server Key"), auth);
      // Changes a single bit, so the client has to compare the signature itself and not just find
      // one present.
      if (forge_signature) server_sig[0] ^= 1;
      return Answer::Ok(
          {{"conversationId", 1}, {"payload", bson::Binary{0, "v=" + Base64Encode(server_sig)}}, {"done", false}});
    }
    return Answer::Ok();
  }

  bool forge_signature = false;

 private:
  std::string user_, salt_, salted_, client_first_bare_, server_first_;
};

TEST(Auth, ScramSha256SucceedsAndEveryNewConnectionAuthenticates) {
  // Runs the same exchange with commands carried in a QUERY and in a MSG.
  for (int wire_version : {3, 6}) {
    ScramServer server("alice", "s3cret");
    std::mutex mu;
    auto p = Peer(wire_version, [&](const Request& r) {
      // The server object keeps the conversation's state between requests, so calls to it are made
      // one at a time.
      std::lock_guard lock(mu);
      return server.Handle(r);
    });
    DialInfo info{.addrs = {p->addr()}, .username = "alice", .password = "s3cret"};
    auto s = Dial(info);
    ASSERT_TRUE(s) << s.error().Text();
    auto reqs = p->Commands();
    // Dial has already authenticated when it returns: the exchange is recorded before the test has
    // run any command of its own.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].name, "saslStart");
    EXPECT_EQ(reqs[0].db, "admin");  // the default source
    EXPECT_EQ(*Field(reqs[0].cmd, "autoAuthorize"), bson::Value(1));
    EXPECT_EQ(reqs[1].name, "saslContinue");
  }
}

TEST(Auth, FailuresKeepTheServerTextAndNeverShowThePassword) {
  struct Case {
    const char* name;
    std::string user, password;
    bool forge;
    std::string want;
  };
  // The cases fail at different points. An unknown user is refused at saslStart, a wrong password
  // at the proof check in saslContinue, and with the forged signature the server accepts the
  // client, which must then refuse the server.
  Case cases[] = {
      {"wrong password", "alice", "wrong-pw-123", false, "Authentication failed."},
      {"unknown user", "mallory", "wrong-pw-123", false, "Authentication failed."},
      {"forged server signature", "alice", "s3cret", true, "server signature did not verify"},
  };
  for (const auto& c : cases) {
    ScramServer server("alice", "s3cret");
    server.forge_signature = c.forge;
    std::mutex mu;
    auto p = Peer(6, [&](const Request& r) {
      std::lock_guard lock(mu);
      return server.Handle(r);
    });
    DialInfo info{.addrs = {p->addr()}, .username = c.user, .password = c.password, .source = "admin"};
    auto s = Dial(info);
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << c.name << ": " << s.error().Text();
    EXPECT_EQ(s.error().Text().find(c.password), std::string::npos) << c.name;
  }
}

TEST(Auth, PlainSendsUserAndPasswordOnTheGivenSource) {
  auto p = Peer(6, [](const Request& r) {
    // done: true in the first answer ends the exchange, so PLAIN needs no saslContinue.
    if (r.name == "saslStart") return Answer::Ok({{"conversationId", 1}, {"payload", bson::Binary{}}, {"done", true}});
    return Answer::Ok();
  });
  DialInfo info{.addrs = {p->addr()}, .username = "bob", .password = "pw", .mechanism = "PLAIN", .source = "$external"};
  auto s = Dial(info);
  ASSERT_TRUE(s) << s.error().Text();
  auto r = p->Commands().at(0);
  EXPECT_EQ(r.db, "$external");
  EXPECT_EQ(*Field(r.cmd, "mechanism"), bson::Value("PLAIN"));
  // An empty authorization name, the user and the password, separated by zero bytes. The length 7
  // is given because a plain string literal would be cut at its first zero byte.
  EXPECT_EQ(*Field(r.cmd, "payload"), bson::Value(bson::Binary{0, std::string("\0bob\0pw", 7)}));
}

// ---- Topology ----

TEST(Topology, ReplicaSetSelectionByModeAndTags) {
  // Three members that know each other; the driver is given one seed.
  std::unique_ptr<FakePeer> primary, east, west;
  std::vector<std::string> addrs;
  // Hosts are only known once every peer listens; the handler reads them late.
  auto hosts = std::make_shared<bson::A>();
  // Does not use Peer, whose extra handshake fields are fixed when it is made. This handler reads
  // the shared host list on each isMaster, so it also sees addresses filled in after the peer was
  // built.
  auto make = [&](bool is_primary, std::string dc) {
    return std::make_unique<FakePeer>([=](const Request& r) {
      if (r.name == "isMaster") {
        return Answer::Doc(Hello(6, {{"ismaster", is_primary},
                                     {"secondary", !is_primary},
                                     {"setName", "rs0"},
                                     {"hosts", *hosts},
                                     {"tags", bson::D{{"dc", dc}}}}));
      }
      // Every other command is answered with the member's own dc, by which the test learns who
      // served it.
      return Answer::Ok({{"dc", dc}});
    });
  };
  primary = make(true, "main");
  east = make(false, "east");
  west = make(false, "west");
  *hosts = bson::A{primary->addr(), east->addr(), west->addr()};

  auto who = [](Session& s) {
    auto r = s.Run("admin", {{"ping", 1}});
    if (!r) return r.error().Text();
    return *Field(*r, "dc")->Get<std::string>();
  };
  // The seed is a secondary, so the primary and the other secondary can be found only through the
  // host list that it reports.
  DialInfo info{.addrs = {east->addr()}, .timeout = std::chrono::milliseconds(2000), .replica_set_name = "rs0"};
  auto s = Dial(info);
  ASSERT_TRUE(s) << s.error().Text();
  struct Case {
    Mode mode;
    bson::D tags;
    std::string want;
  };
  // The tags make the choice certain where two secondaries would fit. kNearest with "main" shows
  // that the primary can be chosen there as well.
  Case cases[] = {
      {Mode::kPrimary, {}, "main"},
      {Mode::kPrimaryPreferred, {}, "main"},
      {Mode::kSecondary, {{"dc", "west"}}, "west"},
      {Mode::kSecondary, {{"dc", "east"}}, "east"},
      {Mode::kSecondaryPreferred, {{"dc", "west"}}, "west"},
      {Mode::kNearest, {{"dc", "main"}}, "main"},
  };
  for (const auto& c : cases) {
    s->SetMode(c.mode);
    s->SelectServers(c.tags);
    EXPECT_EQ(who(*s), c.want) << ModeName(c.mode);
  }
  // Writes go to the primary whatever the mode.
  s->SetMode(Mode::kSecondary);
  // Sent with the mode still at kSecondary, and a write to a secondary would be refused by a real
  // server; the primary's record below shows where it went.
  ASSERT_FALSE(s->C("d", "c").Insert(bson::D{{"_id", 1}}));
  EXPECT_EQ(primary->Commands().back().name, "insert");

  // A set name that does not match leaves nothing to choose.
  info.replica_set_name = "other";
  auto none = Dial(info);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no reachable servers");

  // Direct: the seed itself, secondary or not.
  DialInfo direct{.addrs = {west->addr()}, .timeout = std::chrono::milliseconds(2000), .direct = true};
  auto d = Dial(direct);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(who(*d), "west");
  // Reads there carry a read preference that lets a secondary answer.
  EXPECT_EQ(*Field(Sub(west->Commands().back().cmd, "$readPreference"), "mode"), bson::Value("primaryPreferred"));
}

TEST(Topology, NoPrimaryMeansNoReachableServersForPrimaryReads) {
  auto p = Peer(6, nullptr, {{"ismaster", false}, {"secondary", true}, {"setName", "rs0"}});
  DialInfo info{.addrs = {p->addr()}, .timeout = std::chrono::milliseconds(2000)};
  auto s = Dial(info);
  // The dial succeeds, because a member of the set answered. The missing primary shows only when
  // an operation needs one, and then with the same text as a failed dial.
  ASSERT_TRUE(s) << s.error().Text();
  auto r = s->Run("admin", {{"ping", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no reachable servers");
  // The same session works again once its mode accepts a secondary, so the failed selection has
  // left no lasting error.
  s->SetMode(Mode::kSecondaryPreferred);
  EXPECT_TRUE(s->Run("admin", {{"ping", 1}}));
}

}  // namespace
}  // namespace driver
