/*
 * Calls the storage engine directly and checks what it stores, refuses and logs. Engine tests
 * build their own Engine, so no data passes between them; documents go in as encoded bytes and
 * come back through Query, mostly by way of All and Field, which decode them and pick out one
 * value per document. Insert, Create, CreateIndex and Drop return an error when they fail, so
 * ASSERT_FALSE around them means success. Query, Update, Delete and Count return a result or an
 * error, so there truth means success. The KeyIndex test drives the index table alone, with a
 * vector standing for the stored documents.
 */
#include "testserver/engine.h"

#include <gtest/gtest.h>

#include <functional>

#include "testserver/bsonio.h"
#include "testserver/values.h"

namespace testserver {
namespace {

// Runs a query and decodes every hit, in result order. The defaults ask for everything in natural
// order, a limit of 0 meaning no limit. A failed query is recorded without ending the test and
// gives an empty vector.
std::vector<bson::D> All(Engine& e, const std::string& db, const std::string& coll, const bson::D& filter = {},
                         const bson::D& sort = {}, int64_t skip = 0, int64_t limit = 0) {
  auto r = e.Query(db, coll, filter, sort, skip, limit);
  EXPECT_TRUE(r) << (r ? "" : r.error().msg);
  std::vector<bson::D> out;
  if (r) {
    for (const auto& d : *r) out.push_back(*Decode(*d));
  }
  return out;
}

// Gives one value per document, in the same order. A document without the key contributes a
// default-constructed Value, so a missing field shows up as a mismatch at its position instead of
// shortening the list.
std::vector<bson::Value> Field(const std::vector<bson::D>& docs, const char* key) {
  std::vector<bson::Value> out;
  for (const auto& d : docs) {
    const bson::Value* v = bson::Lookup(d, key);
    out.push_back(v ? *v : bson::Value());
  }
  return out;
}

TEST(Engine, InsertKeepsNaturalOrderAndAddsIdFirst) {
  Engine e({});
  // This document has no _id, so the engine must generate an ObjectId and put it in front, which
  // moves x to position 1. The second document brings its own _id and must come back unchanged.
  ASSERT_FALSE(e.Insert("d", "c", Encode({{"x", 1}}), false));
  ASSERT_FALSE(e.Insert("d", "c", Encode({{"_id", "b"}, {"x", 2}}), false));
  auto docs = All(e, "d", "c");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0][0].key, "_id");
  EXPECT_TRUE(docs[0][0].value.Is<bson::ObjectId>());
  EXPECT_EQ(docs[0][1], (bson::Elem{"x", 1}));
  EXPECT_EQ(docs[1], (bson::D{{"_id", "b"}, {"x", 2}}));
  // Backwards natural order.
  EXPECT_EQ(Field(All(e, "d", "c", {}, {{"$natural", -1}}), "x"), (std::vector<bson::Value>{2, 1}));
}

TEST(Engine, DuplicateIdIsRefusedWithTheServerText) {
  Engine e({});
  ASSERT_FALSE(e.Insert("d", "c", Encode({{"_id", 5}}), false));
  // The integer 5 and the double 5.0 count as the same _id although their encodings differ. The
  // message prints the refused value and not the stored one, hence 5.0 in the expected text.
  auto err = e.Insert("d", "c", Encode({{"_id", 5.0}, {"other", 1}}), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 11000);
  EXPECT_EQ(err->msg, "E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: 5.0 }");
  // A fixed ObjectId makes the whole error text predictable; a generated one would differ on each
  // run.
  auto oid = *bson::ObjectId::FromHex("5f0c9d7e2a1b3c4d5e6f7a8b");
  ASSERT_FALSE(e.Insert("d", "c", Encode({{"_id", oid}}), false));
  err = e.Insert("d", "c", Encode({{"_id", oid}}), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->msg,
            "E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: "
            "ObjectId('5f0c9d7e2a1b3c4d5e6f7a8b') }");
  // The two accepted documents, with _id 5 and the ObjectId, are all that is left: a refused
  // insert adds nothing.
  EXPECT_EQ(All(e, "d", "c").size(), 2u);
  // Arrays cannot be ids.
  err = e.Insert("d", "c", Encode({{"_id", bson::A{1}}}), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 2);
}

// A batch: ids of every numeric width clash with each other, object ids and
// ids repeated inside the batch clash, malformed bytes are refused in place;
// ordered batches stop at the first refusal, unordered ones go on.
TEST(Engine, InsertBatchRefusesEachDocumentAsInsertDoes) {
  auto oid = *bson::ObjectId::FromHex("5f0c9d7e2a1b3c4d5e6f7a8b");
  // Each entry's number is the position the error callback reports. Entry 4 states its length
  // correctly as 5 bytes but ends in 1 where BSON needs a zero byte, so only the check of its
  // structure can refuse it.
  std::vector<std::string> docs = {
      Encode({{"_id", 7}}),                    // 0
      Encode({{"_id", int64_t{7}}}),           // 1: the same number as a 64-bit integer
      Encode({{"_id", 7.0}}),                  // 2: and as a double
      Encode({{"_id", int64_t{1} << 40}}),     // 3
      std::string("\x05\x00\x00\x00\x01", 5),  // 4: not a document
      Encode({{"_id", oid}}),                  // 5
      Encode({{"_id", oid}}),                  // 6: repeated in the batch
      Encode({{"_id", bson::A{1}}}),           // 7
      Encode({{"x", 1}}),                      // 8: gets an id
      Encode({{"_id", 8.5}}),                  // 9
      Encode({{"_id", "7"}}),                  // 10: text is not a number
  };
  // The views borrow the bytes of docs, so docs must stay alive and unchanged while they are used.
  std::vector<std::string_view> views(docs.begin(), docs.end());
  struct Case {
    bool ordered;
    int64_t n;
    std::vector<std::pair<size_t, int>> errors;  // position, code
  };
  // In the ordered run entry 0 is stored and entry 1 clashes, which ends the batch with a count of
  // 1. The unordered run stores 0, 3, 5, 8, 9 and 10, a count of 6, and reports the other five in
  // batch order.
  for (const Case& tc :
       {Case{true, 1, {{1, 11000}}}, Case{false, 6, {{1, 11000}, {2, 11000}, {4, 2}, {6, 11000}, {7, 2}}}}) {
    SCOPED_TRACE(tc.ordered ? "ordered" : "unordered");
    Engine e({});
    std::vector<std::pair<size_t, int>> errors;
    std::vector<std::string> texts;
    int64_t n = e.InsertBatch("d", "c", views, false, tc.ordered, [&](size_t i, const CommandError& err) {
      errors.emplace_back(i, err.code);
      texts.push_back(err.msg);
    });
    EXPECT_EQ(n, tc.n);
    EXPECT_EQ(errors, tc.errors);
    ASSERT_FALSE(texts.empty());
    // The first refusal in both runs is entry 1, a 64-bit integer, so the key prints as 7 without
    // a decimal part.
    EXPECT_EQ(texts[0], "E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: 7 }");
    EXPECT_EQ(All(e, "d", "c").size(), static_cast<size_t>(tc.n));
  }
  // The stored documents keep their ids; each clashes with a later single insert.
  Engine e({});
  e.InsertBatch("d", "c", views, false, false, [](size_t, const CommandError&) {});
  // Some ids come back in another numeric type than the one stored: 7 went in as a plain integer
  // and returns as a 64-bit one, and 2^40 went in as an integer and returns as a double. The batch
  // path must therefore file its keys the same way as Insert looks them up.
  for (const auto& id : {bson::Value(int64_t{7}), bson::Value(static_cast<double>(int64_t{1} << 40)), bson::Value(oid),
                         bson::Value(8.5), bson::Value("7")}) {
    auto err = e.Insert("d", "c", Encode({{"_id", id}}), false);
    ASSERT_TRUE(err) << ShellText(id);
    EXPECT_EQ(err->code, 11000);
  }
}

// Documents read by the validator and a second unique index, in a batch: a
// refused document gives back its _id, and nothing is created when every
// document is refused before reaching its collection.
TEST(Engine, InsertBatchWithValidatorAndUniqueIndex) {
  Engine e({});
  ASSERT_FALSE(e.Create("d", "v", {{"validator", bson::D{{"age", bson::D{{"$gte", 0}}}}}}));
  ASSERT_FALSE(e.CreateIndex("d", "v", {{"key", bson::D{{"name", 1}}}, {"name", "name_1"}, {"unique", true}}));
  // Entry 0 is stored, entry 1 clashes on name, entry 2 fails the validator and entry 3 is stored,
  // so the count is 2. Entry 3 can only succeed if the _id 2 claimed by entry 1 was released when
  // its name clashed.
  std::vector<std::string> docs = {
      Encode({{"_id", 1}, {"name", "a"}, {"age", 1}}), Encode({{"_id", 2}, {"name", "a"}, {"age", 2}}),  // name clashes
      Encode({{"_id", 3}, {"name", "b"}, {"age", -1}}),  // fails validation
      Encode({{"_id", 2}, {"name", "c"}, {"age", 3}}),   // _id 2 was given back
  };
  std::vector<std::string_view> views(docs.begin(), docs.end());
  std::vector<std::string> texts;
  auto collect = [&](size_t, const CommandError& err) { texts.push_back(err.msg); };
  EXPECT_EQ(e.InsertBatch("d", "v", views, false, false, collect), 2);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"(E11000 duplicate key error collection: d.v index: name_1 dup key: { name: "a" })",
                       "Document failed validation"}));
  EXPECT_EQ(Field(All(e, "d", "v"), "_id"), (std::vector<bson::Value>{1, 2}));
  // Bypassing validation lets the third in.
  texts.clear();
  // Takes just entry 2, with _id 3 and name "b". It also shows that the earlier validation failure
  // left neither of those keys behind in an index.
  EXPECT_EQ(e.InsertBatch("d", "v", std::span(views).subspan(2, 1), true, true, collect), 1);
  EXPECT_TRUE(texts.empty());

  // The length prefix says 16 bytes but only 5 are there. The explicit size is needed because the
  // literal contains zero bytes. The other refused view loses its last byte, so its prefix is one
  // too large.
  std::string longer_than_given("\x10\x00\x00\x00\x00", 5);
  std::vector<std::string_view> refused = {longer_than_given, std::string_view(docs[0]).substr(0, docs[0].size() - 1)};
  EXPECT_EQ(e.InsertBatch("d", "none", refused, false, false, collect), 0);
  EXPECT_EQ(e.Find("d", "none"), nullptr);
}

// The unique index table: keys removed and added again, many of them, with
// the probe runs that removals leave behind; texts, and integers (which the
// table files near each other when consecutive) in runs and in strides.
TEST(KeyIndex, InsertEraseAndReinsert) {
  struct Case {
    const char* name;
    std::function<std::string(int)> key;
  };
  const Case cases[] = {
      {"texts", [](int i) { return "k" + std::to_string(i); }},
      {"consecutive integers", [](int i) { return EqualityKey(bson::Value(int64_t{i} - 2500)); }},
      {"integers 8 apart", [](int i) { return EqualityKey(bson::Value(int64_t{i} * 8)); }},
      {"integers 2^20 apart", [](int i) { return EqualityKey(bson::Value(int64_t{i} << 20)); }},
  };
  constexpr int kKeys = 5000;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    KeyIndex idx;
    std::vector<std::string> keys;  // keys[seq]; "" once removed
    for (int i = 0; i < kKeys; ++i) keys.push_back(tc.key(i));
    // The index is given sequence numbers and uses this callback to get the key text behind one.
    // It reads keys by reference, so the vector has to match the index whenever a call is made.
    auto stored = [&](uint64_t s) { return keys[s]; };
    for (size_t s = 0; s < keys.size(); ++s) ASSERT_TRUE(idx.Insert(keys[s], s, stored));
    // Removes the even positions, 2500 of the 5000 keys. Erase needs the key text, so the entry is
    // cleared only afterwards.
    for (size_t s = 0; s < keys.size(); s += 2) {
      idx.Erase(keys[s], s);
      keys[s].clear();
    }
    EXPECT_EQ(idx.size(), kKeys / 2u);
    for (int i = 0; i < kKeys; ++i) {
      std::string k = tc.key(i);
      bool was_removed = i % 2 == 0;
      EXPECT_EQ(idx.Find(k, stored).has_value(), !was_removed) << i;
      // Appended before Insert so that the callback can already resolve the new sequence number.
      // For i = 0 the key was removed, so it goes in again as 5000; for i = 1 it is still present,
      // Insert returns false and the entry is popped, which leaves 5001 free for i = 2.
      keys.push_back(k);  // its key if it goes in as a new document
      EXPECT_EQ(idx.Insert(k, keys.size() - 1, stored), was_removed) << i;
      if (!was_removed) keys.pop_back();
    }
    EXPECT_EQ(idx.size(), static_cast<size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i) {
      auto seq = idx.Find(tc.key(i), stored);
      ASSERT_TRUE(seq) << i;
      // Compares through the returned sequence number, because re-added keys no longer sit at
      // their old position: key 2 is now found at 5001.
      EXPECT_EQ(keys[*seq], tc.key(i));
    }
  }
}

TEST(Engine, UniqueIndexOnExistingAndNewDocuments) {
  Engine e({});
  ASSERT_FALSE(e.Insert("d", "c", Encode({{"_id", 1}, {"name", "a"}}), false));
  ASSERT_FALSE(e.Insert("d", "c", Encode({{"_id", 2}, {"name", "a"}}), false));
  // Building a unique index over documents that already share a name must fail. The same call
  // succeeds once the second document is deleted, so the failed attempt may not leave an index of
  // that name behind.
  auto err = e.CreateIndex("d", "c", {{"key", bson::D{{"name", 1}}}, {"name", "name_1"}, {"unique", true}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->msg, R"(E11000 duplicate key error collection: d.c index: name_1 dup key: { name: "a" })");
  ASSERT_FALSE(e.Delete("d", "c", {{"_id", 2}}, true).value() != 1);
  ASSERT_FALSE(e.CreateIndex("d", "c", {{"key", bson::D{{"name", 1}}}, {"name", "name_1"}, {"unique", true}}));
  // Creating the same index again is a no-op; the same name with another key is not.
  EXPECT_FALSE(e.CreateIndex("d", "c", {{"key", bson::D{{"name", 1}}}, {"name", "name_1"}, {"unique", true}}));
  EXPECT_TRUE(e.CreateIndex("d", "c", {{"key", bson::D{{"other", 1}}}, {"name", "name_1"}}));
  err = e.Insert("d", "c", Encode({{"_id", 3}, {"name", "a"}}), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 11000);
  // The refused document left no trace in the _id index.
  EXPECT_FALSE(e.Insert("d", "c", Encode({{"_id", 3}, {"name", "b"}}), false));
  Collection* c = e.Find("d", "c");
  ASSERT_TRUE(c);
  // Position 0 is the _id index that the collection has from the start, so the created one is at
  // 1.
  ASSERT_EQ(c->indexes.size(), 2u);
  // The stored spec is not the one passed in: v and ns are added, and the order of fields is part
  // of the comparison.
  EXPECT_EQ(c->indexes[1].spec,
            (bson::D{{"v", 2}, {"key", bson::D{{"name", 1}}}, {"name", "name_1"}, {"ns", "d.c"}, {"unique", true}}));
}

// Documents handed out (as a cursor keeps them) stay as they were after the
// collection replaces, removes or drops them and its memory is used again.
TEST(Engine, QueriedDocumentsOutliveUpdatesDeletesAndDrop) {
  Engine e({});
  std::string big(5 << 20, 'b');  // larger than a block of documents
  ASSERT_FALSE(e.Insert("d", "c", Encode({{"_id", 0}, {"pad", big}}), false));
  for (int i = 1; i < 100; ++i) ASSERT_FALSE(e.Insert("d", "c", Encode({{"_id", i}, {"v", i}}), false));
  // Taken before any change, this result must keep _id 1 at v = 1. The second result, taken
  // between the two updates, must keep v = -1 although the document moves on to -2 and is then
  // deleted.
  auto before = e.Query("d", "c", {}, {}, 0, 0);
  ASSERT_TRUE(before);
  ASSERT_TRUE(e.Update("d", "c", {{"_id", 1}}, {{"$set", bson::D{{"v", -1}}}}, false));
  auto updated = e.Query("d", "c", {{"_id", 1}}, {}, 0, 0);
  ASSERT_TRUE(updated);
  ASSERT_EQ(updated->size(), 1u);
  ASSERT_TRUE(e.Update("d", "c", {{"_id", 1}}, {{"$set", bson::D{{"v", -2}}}}, false));
  // With the last argument false, Delete removes every match, and the empty filter matches all 100
  // documents.
  EXPECT_EQ(e.Delete("d", "c", {}, false).value(), 100);
  ASSERT_FALSE(e.Drop("d", "c"));
  // Fill freed memory with other documents.
  for (int i = 0; i < 20000; ++i) ASSERT_FALSE(e.Insert("d", "other", Encode({{"_id", i}, {"x", "overwrite"}}), false));

  ASSERT_EQ(before->size(), 100u);
  EXPECT_EQ(*Decode(*(*before)[0]), (bson::D{{"_id", 0}, {"pad", big}}));
  for (int i = 1; i < 100; ++i) EXPECT_EQ(*Decode(*(*before)[i]), (bson::D{{"_id", i}, {"v", i}}));
  EXPECT_EQ(*Decode(*(*updated)[0]), (bson::D{{"_id", 1}, {"v", -1}}));
}

TEST(Engine, ValidatorUnlessBypassed) {
  Engine e({});
  ASSERT_FALSE(e.Create("d", "v", {{"validator", bson::D{{"age", bson::D{{"$gte", 0}}}}}}));
  EXPECT_FALSE(e.Insert("d", "v", Encode({{"age", 3}}), false));
  auto err = e.Insert("d", "v", Encode({{"age", -1}}), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 121);
  EXPECT_EQ(err->msg, "Document failed validation");
  // The last argument of Insert bypasses the validator, so the same age of -1 that was just
  // refused is stored. The collection then holds two documents.
  EXPECT_FALSE(e.Insert("d", "v", Encode({{"age", -1}}), true));
  EXPECT_EQ(All(e, "d", "v").size(), 2u);
  // A validator that is not a valid query refuses the collection.
  auto bad = e.Create("d", "w", {{"validator", bson::D{{"a", bson::D{{"$bogus", 1}}}}}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->msg, "unknown operator: $bogus");
}

TEST(Engine, CreateAndDropErrors) {
  Engine e({});
  ASSERT_FALSE(e.Create("d", "c", {{"capped", true}, {"size", 4096}}));
  auto err = e.Create("d", "c", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 48);
  EXPECT_EQ(err->msg, "collection already exists");
  // The second Create passed empty options; the refused call must not have replaced the ones from
  // the first.
  EXPECT_EQ(e.Find("d", "c")->options, (bson::D{{"capped", true}, {"size", 4096}}));
  EXPECT_FALSE(e.Drop("d", "c"));
  err = e.Drop("d", "c");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 26);
  EXPECT_EQ(err->msg, "ns not found");
  // Dropping the only collection of a database also removes the database from the list.
  EXPECT_TRUE(e.databases().empty());
}

TEST(Engine, QuerySortSkipLimit) {
  Engine e({});
  int vals[] = {3, 1, 2, 5, 4};
  for (int v : vals) ASSERT_FALSE(e.Insert("d", "c", Encode({{"v", v}, {"odd", v % 2 == 1}}), false));
  EXPECT_EQ(Field(All(e, "d", "c", {}, {{"v", 1}}), "v"), (std::vector<bson::Value>{1, 2, 3, 4, 5}));
  // Sorting comes first, then skip, then limit: 5, 4, 3, 2, 1 loses the 5 and is cut after two
  // values, giving 4 and 3.
  EXPECT_EQ(Field(All(e, "d", "c", {}, {{"v", -1}}, 1, 2), "v"), (std::vector<bson::Value>{4, 3}));
  // Without a sort the odd values keep insertion order, 3, 1, 5; skipping one and taking one
  // leaves 1.
  EXPECT_EQ(Field(All(e, "d", "c", {{"odd", true}}, {}, 1, 1), "v"), (std::vector<bson::Value>{1}));
  EXPECT_EQ(Field(All(e, "d", "c", {{"v", bson::D{{"$gte", 3}}}}), "v"), (std::vector<bson::Value>{3, 5, 4}));
  EXPECT_EQ(e.Count("d", "c", {{"odd", false}}).value(), 2);
  // Counting in a collection that does not exist gives 0 and not an error.
  EXPECT_EQ(e.Count("d", "nothing", {}).value(), 0);
  EXPECT_FALSE(e.Query("d", "c", {{"v", bson::D{{"$nope", 1}}}}, {}, 0, 0));
}

TEST(Engine, UpdatesReplacementSetUnsetAndUpsert) {
  Engine e({});
  ASSERT_FALSE(e.Insert("d", "c", Encode({{"_id", 1}, {"a", 1}, {"b", bson::D{{"c", 1}}}}), false));
  // Dotted paths reach into the nested document: b starts as {c: 1}, gains d and loses c, and ends
  // as {d: "x"} without being replaced as a whole.
  auto r = e.Update("d", "c", {{"_id", 1}},
                    {{"$set", bson::D{{"a", 2}, {"b.d", "x"}}}, {"$unset", bson::D{{"b.c", ""}}}}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 1);
  EXPECT_EQ(All(e, "d", "c")[0], (bson::D{{"_id", 1}, {"a", 2}, {"b", bson::D{{"d", "x"}}}}));
  // An update without operators replaces the document, so a and b disappear, but the _id is kept
  // though the replacement does not name it.
  ASSERT_TRUE(e.Update("d", "c", {{"_id", 1}}, {{"z", 9}}, false));
  EXPECT_EQ(All(e, "d", "c")[0], (bson::D{{"_id", 1}, {"z", 9}}));
  // No match without upsert changes nothing; with upsert inserts.
  r = e.Update("d", "c", {{"_id", 2}}, {{"$set", bson::D{{"a", 1}}}}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 0);
  r = e.Update("d", "c", {{"_id", 2}}, {{"$set", bson::D{{"a", 1}}}}, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->upserted);
  // The inserted document combines the _id from the filter with the field from $set.
  EXPECT_EQ(All(e, "d", "c", {{"_id", 2}})[0], (bson::D{{"_id", 2}, {"a", 1}}));
  // _id may not change.
  EXPECT_FALSE(e.Update("d", "c", {{"_id", 1}}, {{"_id", 3}}, false));
  // $inc is refused with an error and not silently ignored.
  EXPECT_FALSE(e.Update("d", "c", {{"_id", 1}}, {{"$inc", bson::D{{"a", 1}}}}, false));
}

TEST(Engine, OplogRecordsEveryWriteCreateAndDrop) {
  Engine e({.oplog = true});
  ASSERT_FALSE(e.Create("d", "c", {{"capped", true}}));
  ASSERT_FALSE(e.Insert("d", "c", Encode({{"_id", 1}, {"a", 1}}), false));
  ASSERT_TRUE(e.Update("d", "c", {{"_id", 1}}, {{"$set", bson::D{{"a", 2}}}}, false));
  ASSERT_TRUE(e.Delete("d", "c", {{"_id", 1}}, true));
  ASSERT_FALSE(e.Insert("d", "auto", Encode({{"_id", 1}}), false));  // implicit create
  ASSERT_FALSE(e.Drop("d", "c"));
  // The log is an ordinary collection, so its entries are read in natural order, which is the
  // order of the writes.
  auto log = All(e, "local", "oplog.rs");
  struct Want {
    const char* op;
    const char* ns;
    bson::D o;
  };
  // Six calls give seven entries, because the insert into a collection that does not exist logs a
  // create before its own insert. Commands are logged under d.$cmd, while document writes carry
  // the full collection name.
  std::vector<Want> want = {
      {"c", "d.$cmd", {{"create", "c"}, {"capped", true}}},
      {"i", "d.c", {{"_id", 1}, {"a", 1}}},
      {"u", "d.c", {{"$set", bson::D{{"a", 2}}}}},
      {"d", "d.c", {{"_id", 1}}},
      {"c", "d.$cmd", {{"create", "auto"}}},
      {"i", "d.auto", {{"_id", 1}}},
      {"c", "d.$cmd", {{"drop", "c"}}},
  };
  ASSERT_EQ(log.size(), want.size());
  // Starts at zero so that the first entry passes the same check as the rest: each timestamp must
  // be strictly greater than the one before.
  bson::Timestamp last{};
  for (size_t i = 0; i < log.size(); ++i) {
    const auto& entry = log[i];
    ASSERT_GE(entry.size(), 6u);
    EXPECT_EQ(entry[0].key, "ts");
    auto ts = *entry[0].value.Get<bson::Timestamp>();
    EXPECT_GT(ts, last) << i;
    last = ts;
    EXPECT_EQ(entry[1].key, "h");
    // Only the type of h is checked, not its value.
    EXPECT_TRUE(entry[1].value.Is<int64_t>());
    EXPECT_EQ(entry[2], (bson::Elem{"v", 2}));
    EXPECT_EQ(entry[3], (bson::Elem{"op", want[i].op})) << i;
    EXPECT_EQ(entry[4], (bson::Elem{"ns", want[i].ns})) << i;
    EXPECT_EQ(entry[5].key, "o");
    EXPECT_EQ(ToD(entry[5].value), want[i].o) << i;
  }
  // Entry 2 is the update. Its o holds the operators as given, so a reader of the log needs o2 to
  // know which document they apply to.
  EXPECT_EQ(log[2].back(), (bson::Elem{"o2", bson::D{{"_id", 1}}}));
}

}  // namespace
}  // namespace testserver
