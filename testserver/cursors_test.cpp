// Listings and cursors as a dump reads them: batches continued by getMore on
// the namespace the reply named, over both framings, and the newest and
// oldest oplog entries by natural order.
#include <gtest/gtest.h>

#include "testserver/test_client.h"

namespace testserver {
namespace {

using testing::Batch;
using testing::Client;
using testing::Code;
using testing::CursorId;
using testing::ErrMsg;
using testing::Get;
using testing::InProcess;
using testing::Ok;

// Gives an empty string when the reply has no cursor document or ns is not a string, so a
// malformed reply shows up as a failed comparison and not a crash.
std::string CursorNs(const bson::D& reply) {
  const bson::Value* c = Get(reply, "cursor");
  if (!c || !c->Is<bson::D>()) return "";
  const bson::Value* ns = Get(*c->Get<bson::D>(), "ns");
  return ns && ns->Is<std::string>() ? *ns->Get<std::string>() : "";
}

// Also used with other keys, such as "op" and "$err", and gives an empty string when the field is
// missing or not a string.
std::string Name(const bson::D& d, const char* key = "name") {
  const bson::Value* v = Get(d, key);
  return v && v->Is<std::string>() ? *v->Get<std::string>() : "";
}

// Reads a whole cursor over MSG: the first reply's batch, then getMore on
// the collection part of the namespace the reply named.
std::vector<bson::D> Drain(Client& c, const std::string& db, bson::D first, int64_t batch_size, int* replies) {
  std::vector<bson::D> out;
  bson::D r = c.Command(db, std::move(first));
  EXPECT_TRUE(Ok(r)) << ErrMsg(r);
  *replies = 1;
  // The database prefix is cut off to get the collection for getMore: "d.$cmd.listCollections" is
  // continued as "$cmd.listCollections". The length includes the dot, and dots further on stay in
  // the collection part.
  std::string ns = CursorNs(r);
  EXPECT_EQ(ns.substr(0, db.size() + 1), db + ".");
  for (auto& d : Batch(r)) out.push_back(std::move(d));
  int64_t id = CursorId(r);
  while (id > 0) {
    r = c.Command(db, {{"getMore", id}, {"collection", ns.substr(db.size() + 1)}, {"batchSize", batch_size}});
    EXPECT_TRUE(Ok(r)) << ErrMsg(r);
    // After a failed reply id would keep its old value, so the loop must be left here or it would
    // repeat the same getMore without end.
    if (!Ok(r)) break;
    ++*replies;
    // Later replies have to name the namespace of the first one, since that is what a client
    // continues on.
    EXPECT_EQ(CursorNs(r), ns);
    for (auto& d : Batch(r)) out.push_back(std::move(d));
    id = CursorId(r);
  }
  return out;
}

TEST(Cursors, ListingsContinueOnTheNamespaceTheReplyNamed) {
  InProcess p;
  Client c(p.port);
  const std::vector<std::string> colls = {"a", "b", "c.with.dots", "d", "e"};
  // One collection name contains dots, to show that the namespace of its index listing is split
  // after the database and not at a later dot.
  for (const auto& name : colls) ASSERT_TRUE(Ok(c.Command("d", {{"create", name}})));
  for (int i = 0; i < 4; ++i) {
    std::string field = "f" + std::to_string(i);
    ASSERT_TRUE(Ok(c.Command("d", {{"createIndexes", "c.with.dots"},
                                   {"indexes", bson::A{bson::D{{"key", bson::D{{field, 1}}}, {"name", field}}}}})));
  }

  struct Case {
    const char* what;
    bson::D command;
    std::vector<std::string> names;
    const char* ns;
  };
  const Case cases[] = {
      {"collections", {{"listCollections", 1}, {"cursor", bson::D{{"batchSize", 2}}}}, colls, "d.$cmd.listCollections"},
      {"indexes",
       {{"listIndexes", "c.with.dots"}, {"cursor", bson::D{{"batchSize", 2}}}},
       {"_id_", "f0", "f1", "f2", "f3"},
       "d.$cmd.listIndexes.c.with.dots"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // This first run only looks at the namespace. Drain sends the command afresh, so its count of
    // replies starts from a new cursor.
    bson::D r = c.Command("d", k.command);
    EXPECT_EQ(CursorNs(r), k.ns);
    int replies = 0;
    auto docs = Drain(c, "d", k.command, 2, &replies);
    std::vector<std::string> names;
    for (const auto& d : docs) names.push_back(Name(d));
    EXPECT_EQ(names, k.names);
    // Both listings have five entries, four created indexes plus _id_ in the second, and arrive as
    // batches of 2, 2 and 1.
    EXPECT_EQ(replies, 3);
  }

  // A getMore on another namespace than the cursor's is refused, and the
  // cursor stays usable on its own.
  bson::D r = c.Command("d", {{"listCollections", 1}, {"cursor", bson::D{{"batchSize", 1}}}});
  int64_t id = CursorId(r);
  ASSERT_GT(id, 0);
  // Dropping "$cmd." from the collection yields "d.listCollections", which is close to the
  // cursor's namespace but not equal to it.
  r = c.Command("d", {{"getMore", id}, {"collection", "listCollections"}});
  EXPECT_EQ(ErrMsg(r),
            "Requested getMore on namespace 'd.listCollections', but cursor belongs to a different "
            "namespace d.$cmd.listCollections");
  EXPECT_EQ(Code(r), 13);
  r = c.Command("d", {{"getMore", id}, {"collection", "$cmd.listCollections"}});
  // The first batch took one of the five entries. Without a batchSize getMore sets no count limit,
  // so the other four come at once, which also proves the refused request consumed nothing.
  EXPECT_EQ(Batch(r).size(), colls.size() - 1);
}

TEST(Cursors, FindBatchesCoverTheCollectionOnceOverBothFramings) {
  InProcess modern;
  InProcess old(Options{.wire_version = 3});
  for (auto* server : {&modern, &old}) {
    Client c(server->port);
    bson::A docs;
    // The _id values rise with insertion, so the order of the results can be checked from _id
    // alone. The padding makes the document lengths differ.
    for (int i = 0; i < 1000; ++i) docs.emplace_back(bson::D{{"_id", i}, {"pad", std::string(i % 37, 'x')}});
    ASSERT_TRUE(Ok(c.LegacyCommand("d", {{"insert", "c"}, {"documents", std::move(docs)}})));
    std::vector<int32_t> seen;
    if (server == &modern) {
      int replies = 0;
      for (const auto& d : Drain(c, "d", {{"find", "c"}, {"filter", bson::D{}}, {"snapshot", true}}, 300, &replies)) {
        seen.push_back(*Get(d, "_id")->Get<int32_t>());
      }
      // The batches hold 101, 300, 300 and 299 documents, which makes 1000.
      EXPECT_EQ(replies, 4);  // 101, then 300 at a time
    } else {
      // The server with wire version 3 is read through the legacy query and getMore messages,
      // where the query options sit beside $query in one document.
      auto r = c.Query("d.c", {{"$query", bson::D{}}, {"$snapshot", true}});
      int64_t id = r.cursor_id;
      for (const auto& d : r.documents) seen.push_back(*Get(d, "_id")->Get<int32_t>());
      while (id != 0) {
        r = c.GetMore("d.c", id, 300);
        // A set flag would mean a lost cursor or a query failure. Stopping here keeps the loop
        // from going on with such a reply.
        ASSERT_EQ(r.flags, 0);
        for (const auto& d : r.documents) seen.push_back(*Get(d, "_id")->Get<int32_t>());
        id = r.cursor_id;
      }
      // Continued on another namespace: a query failure that names both.
      r = c.Query("d.c", {});
      // The thousand documents do not fit in the first legacy batch, so a cursor must be open for
      // the wrong namespace to be tried on.
      ASSERT_NE(r.cursor_id, 0);
      auto wrong = c.GetMore("d.other", r.cursor_id);
      EXPECT_EQ(wrong.flags, 2);
      ASSERT_EQ(wrong.documents.size(), 1u);
      EXPECT_EQ(Name(wrong.documents[0], "$err"),
                "Requested getMore on namespace 'd.other', but cursor belongs to a different namespace d.c");
    }
    // With exactly 1000 results and position i holding _id i, nothing can be missing, repeated or
    // out of order.
    ASSERT_EQ(seen.size(), 1000u);
    for (int32_t i = 0; i < 1000; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
  }
}

TEST(Cursors, NewestAndOldestOplogEntryByNaturalOrder) {
  InProcess modern(Options{.repl_set = "rs0"});
  InProcess old(Options{.repl_set = "rs0", .wire_version = 3});
  for (auto* server : {&modern, &old}) {
    Client c(server->port);
    // The inserts go through applyOps and use _id 0, 1 and 2, so the newest entry can be
    // recognised by its _id of 2.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(Ok(c.LegacyCommand(
          "d", {{"applyOps", bson::A{bson::D{{"op", "i"}, {"ns", "d.c"}, {"o", bson::D{{"_id", i}}}}}}})));
    }
    // The oplog holds the set's first entry, the collection's creation and
    // the three inserts.
    for (int direction : {1, -1}) {
      bson::D entry;
      if (server == &modern) {
        bson::D r = c.Command(
            "local",
            {{"find", "oplog.rs"}, {"sort", bson::D{{"$natural", direction}}}, {"limit", 1}, {"singleBatch", true}});
        ASSERT_EQ(Batch(r).size(), 1u);
        // One document was asked for as a single batch, so no cursor may stay open although the
        // oplog has more entries.
        EXPECT_EQ(CursorId(r), 0);
        entry = Batch(r)[0];
      } else {
        // The last argument of -1 must yield one document and no open cursor, the legacy
        // counterpart of limit 1 with singleBatch.
        auto r =
            c.Query("local.oplog.rs", {{"$query", bson::D{}}, {"$orderby", bson::D{{"$natural", direction}}}}, 0, -1);
        ASSERT_EQ(r.documents.size(), 1u);
        EXPECT_EQ(r.cursor_id, 0);
        entry = r.documents[0];
      }
      EXPECT_TRUE(Get(entry, "ts")->Is<bson::Timestamp>());
      // Backward natural order starts at the last insert. Forward order starts at the set's first
      // entry, whose op is "n".
      if (direction < 0) {
        EXPECT_EQ(Name(entry, "op"), "i");
        EXPECT_EQ(*Get(entry, "o"), bson::Value(bson::D{{"_id", 2}}));
      } else {
        EXPECT_EQ(Name(entry, "op"), "n");
      }
    }
    // Entries after a timestamp, read the way a dump captures the oplog.
    auto newest = c.Query("local.oplog.rs", {{"$query", bson::D{}}, {"$orderby", bson::D{{"$natural", -1}}}}, 0, -1);
    ASSERT_EQ(newest.documents.size(), 1u);
    // The timestamp is copied out before the delete below adds an entry. As $gt excludes the entry
    // with that very timestamp, the delete is the one result expected.
    bson::Value ts = *Get(newest.documents[0], "ts");
    ASSERT_TRUE(Ok(c.LegacyCommand(
        "d", {{"applyOps", bson::A{bson::D{{"op", "d"}, {"ns", "d.c"}, {"o", bson::D{{"_id", 0}}}}}}})));
    auto after = c.Query("local.oplog.rs", {{"ts", bson::D{{"$gt", ts}}}}, 0, 0, 1 << 3);
    ASSERT_EQ(after.documents.size(), 1u);
    EXPECT_EQ(Name(after.documents[0], "op"), "d");
  }

  // A standalone server has no replica-set oplog: nothing to read.
  InProcess standalone;
  Client s(standalone.port);
  bson::D r = s.Command("local", {{"find", "oplog.rs"}, {"sort", bson::D{{"$natural", -1}}}, {"limit", 1}});
  EXPECT_TRUE(Ok(r));
  // A find on a collection that does not exist succeeds with an empty batch, so a client can tell
  // that there is no oplog without handling an error.
  EXPECT_TRUE(Batch(r).empty());
}

}  // namespace
}  // namespace testserver
