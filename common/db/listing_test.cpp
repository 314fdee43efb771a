// Listing replies that the stand-in server never gives, from a scripted peer:
// namespaces of every shape, fallbacks chosen by the server's error, and
// errors of other kinds.
#include "common/db/listing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/driver/fake_peer.h"

namespace common::db {
namespace {

using namespace std::chrono_literals;
using driver::testing::Answer;
using driver::testing::FakePeer;
using driver::testing::Request;

// A wire-version-6 peer answering the handshake, then handler.
std::unique_ptr<FakePeer> Peer(std::function<Answer(const Request&)> handler) {
  // The handshake is answered here so that handlers see only what follows it. The handler is
  // copied into the peer, but what it captures by reference must outlive the peer.
  return std::make_unique<FakePeer>([handler](const Request& r) {
    if (r.name == "isMaster" && r.op() == wire::OpCode::kQuery) return Answer::Doc(driver::testing::Hello(6));
    return handler(r);
  });
}

driver::Session Connect(const FakePeer& p) {
  driver::DialInfo info;
  info.addrs = {p.addr()};
  info.direct = true;
  info.timeout = 2s;
  auto s = driver::Dial(info);
  if (!s) ADD_FAILURE() << s.error().Text();
  return std::move(*s);
}

// The batch field is a parameter because a first reply carries "firstBatch" and a getMore reply
// "nextBatch". An id of 0 tells the driver that nothing is left to fetch.
Answer CursorAnswer(const std::string& ns, int64_t id, const char* batch, std::string name) {
  return Answer::Ok(
      {{"cursor", bson::D{{"id", id}, {"ns", ns}, {batch, bson::A{bson::D{{"name", std::move(name)}}}}}}});
}

// Each document must have a text name, as the lookup result is used unchecked.
std::vector<std::string> Names(driver::Cursor& c) {
  std::vector<std::string> out;
  bson::D doc;
  while (c.Next(doc)) out.push_back(*bson::Lookup(doc, "name")->Get<std::string>());
  EXPECT_FALSE(c.Err()) << c.Err().Text();
  return out;
}

// Runs each namespace through both listings, since they share the code that splits it at the first
// dot.
TEST(Listing, CursorsContinueOnTheNamespaceTheReplyNames) {
  struct Case {
    std::string ns;
    std::string more_db, more_coll;  // where the getMore must go
  };
  const Case cases[] = {
      {"d.$cmd.listCollections", "d", "$cmd.listCollections"},
      {"d.x.y", "d", "x.y"},      // split at the first dot only
      {"other.c", "other", "c"},  // the reply's database, not the asked one
      {".c", "test", "c"},        // no database: the session's default
  };
  for (const auto& c : cases) {
    for (bool indexes : {false, true}) {
      SCOPED_TRACE(c.ns + (indexes ? " listIndexes" : " listCollections"));
      // The first reply has id 42 and forces a getMore; its answer has id 0 and ends the cursor,
      // so two documents and two commands are expected.
      auto p = Peer([&](const Request& r) {
        if (r.name == "getMore") return CursorAnswer(c.ns, 0, "nextBatch", "second");
        return CursorAnswer(c.ns, 42, "firstBatch", "first");
      });
      driver::Session s = Connect(*p);
      s.SetPrefetch(0);
      // Both branches move their cursor here, so the checks below are written once.
      driver::Cursor cursor;
      if (indexes) {
        auto got = GetIndexes(s.C("d", "c"));
        ASSERT_TRUE(got) << got.error().Text();
        ASSERT_TRUE(*got);
        cursor = std::move(**got);
      } else {
        auto got = GetCollections(s.DB("d"), "");
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_FALSE(got->full_names);
        cursor = std::move(got->cursor);
      }
      EXPECT_EQ(Names(cursor), (std::vector<std::string>{"first", "second"}));
      auto cmds = p->Commands();
      // The handshake is not counted: entry 0 is the listing command and entry 1 the getMore.
      ASSERT_EQ(cmds.size(), 2u);
      EXPECT_EQ(cmds[1].cmd, (bson::D{{"getMore", int64_t{42}}, {"collection", c.more_coll}, {"$db", c.more_db}}));
    }
  }
}

// The empty namespace stands also for a reply without one, because an absent ns stays an empty
// string until the split rejects it.
TEST(Listing, ANamespaceWithoutADotIsRefused) {
  for (std::string ns : {"nodot", ""}) {
    auto p = Peer([&](const Request&) { return CursorAnswer(ns, 0, "firstBatch", "x"); });
    driver::Session s = Connect(*p);
    auto idx = GetIndexes(s.C("d", "c"));
    ASSERT_FALSE(idx);
    // The command itself succeeded, so "<nil>" stands where a cause would be.
    EXPECT_EQ(idx.error().Text(), "server returned invalid cursor.ns `" + ns + "` on listIndexes for `d.c`: <nil>");
    auto colls = GetCollections(s.DB("d"), "c");
    ASSERT_FALSE(colls);
    EXPECT_EQ(colls.error().Text(), "server returned invalid cursor.ns `" + ns + "` on listCollections for `d`: <nil>");
  }
}

// Refuses both listing commands and answers each find with one entry named "d.c", so all three
// listing functions must take the fallback.
TEST(Listing, ServersWithoutTheCommandsAreReadFromTheCatalogue) {
  auto p = Peer([](const Request& r) {
    // The fallback is chosen by the start of this text, so the command name at its end does not
    // matter.
    if (r.name == "listIndexes" || r.name == "listCollections") return Answer::Error("no such cmd: " + r.name, 59);
    if (r.name == "find") return CursorAnswer("d.whatever", 0, "firstBatch", "d.c");
    return Answer::Ok();
  });
  driver::Session s = Connect(*p);
  auto idx = GetIndexes(s.C("d", "c"));
  ASSERT_TRUE(idx) << idx.error().Text();
  ASSERT_TRUE(*idx);
  auto all = GetCollections(s.DB("d"), "");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_TRUE(all->full_names);
  auto options = GetCollectionOptions(s.C("d", "c"));
  ASSERT_TRUE(options) << options.error().Text();
  ASSERT_TRUE(*options);  // found by its full name
  EXPECT_EQ(**options, (bson::D{{"name", "d.c"}}));

  std::vector<bson::D> finds;
  for (const auto& r : p->Commands()) {
    if (r.name == "find") finds.push_back(r.cmd);
  }
  // One find for each call above, in call order: the indexes, all the collections, then the single
  // collection looked up for its options.
  ASSERT_EQ(finds.size(), 3u);
  EXPECT_EQ(finds[0], (bson::D{{"find", "system.indexes"}, {"filter", bson::D{{"ns", "d.c"}}}, {"$db", "d"}}));
  // An empty name adds no condition, so the whole catalogue is read; the next query has the full
  // name "d.c" instead.
  EXPECT_EQ(finds[1], (bson::D{{"find", "system.namespaces"}, {"filter", bson::D{}}, {"$db", "d"}}));
  EXPECT_EQ(finds[2], (bson::D{{"find", "system.namespaces"}, {"filter", bson::D{{"name", "d.c"}}}, {"$db", "d"}}));
}

// The id 9 promises more entries, but each getMore fails, so the outcome depends on whether a
// match lies in the first batch.
TEST(GetCollectionOptions, SkipsEntriesWithoutATextNameAndReportsCursorErrors) {
  auto p = Peer([](const Request& r) {
    if (r.name == "getMore") return Answer::Error("cursor id 9 not found", 43);
    // Entries without a name, with a number as name and with "C" must all be passed over, as the
    // comparison is exact. The first "c" wins; the duplicate has no options, so the result shows
    // which was taken.
    bson::A batch{bson::D{{"options", bson::D{}}}, bson::D{{"name", 5}}, bson::D{{"name", "C"}},
                  bson::D{{"name", "c"}, {"options", bson::D{{"capped", true}}}}, bson::D{{"name", "c"}}};
    return Answer::Ok(
        {{"cursor", bson::D{{"id", int64_t{9}}, {"ns", "d.$cmd.listCollections"}, {"firstBatch", batch}}}});
  });
  driver::Session s = Connect(*p);
  auto found = GetCollectionOptions(s.C("d", "c"));
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(*found);
  // The match ends the search at the fourth entry, so the failing getMore does not affect the
  // result.
  EXPECT_EQ(**found, (bson::D{{"name", "c"}, {"options", bson::D{{"capped", true}}}}));
  // Not in the first batch: the cursor's error at its end is the result.
  auto missing = GetCollectionOptions(s.C("d", "zzz"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "cursor id 9 not found");
}

// Each cause must appear behind the usual listIndexes context, whether the reply was malformed or
// did not arrive at all.
TEST(Listing, MalformedRepliesAndLostConnectionsAreGenericErrors) {
  struct Case {
    const char* what;
    Answer answer;
    std::string cause;
  };
  // A cursor field of the wrong type is named as the cause, whereas a missing one would end as an
  // invalid namespace.
  const Case cases[] = {
      {"cursor is no document", Answer::Ok({{"cursor", 1}}), "reply field cursor is not a document"},
      {"batch is no list", Answer::Ok({{"cursor", bson::D{{"ns", "d.c"}, {"firstBatch", 1}}}}),
       "reply field cursor.firstBatch is not a list"},
      {"connection closed", Answer::Close(), "EOF"},
  };
  for (const auto& c : cases) {
    // Peer still answers the handshake, so even in the closed-connection case dialling succeeds
    // and the loss hits the listing command.
    auto p = Peer([&](const Request&) { return c.answer; });
    driver::Session s = Connect(*p);
    auto idx = GetIndexes(s.C("d", "c"));
    ASSERT_FALSE(idx) << c.what;
    EXPECT_EQ(idx.error().Text(), "error running `listIndexes`. Collection: `d.c` Err: " + c.cause) << c.what;
  }
}

}  // namespace
}  // namespace common::db
