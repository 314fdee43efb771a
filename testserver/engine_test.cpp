#include "testserver/engine.h"

#include <gtest/gtest.h>

#include "testserver/bsonio.h"

namespace testserver {
namespace {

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
  auto err = e.Insert("d", "c", Encode({{"_id", 5.0}, {"other", 1}}), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 11000);
  EXPECT_EQ(err->msg, "E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: 5.0 }");
  auto oid = *bson::ObjectId::FromHex("5f0c9d7e2a1b3c4d5e6f7a8b");
  ASSERT_FALSE(e.Insert("d", "c", Encode({{"_id", oid}}), false));
  err = e.Insert("d", "c", Encode({{"_id", oid}}), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->msg,
            "E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: "
            "ObjectId('5f0c9d7e2a1b3c4d5e6f7a8b') }");
  EXPECT_EQ(All(e, "d", "c").size(), 2u);
  // Arrays cannot be ids.
  err = e.Insert("d", "c", Encode({{"_id", bson::A{1}}}), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 2);
}

TEST(Engine, UniqueIndexOnExistingAndNewDocuments) {
  Engine e({});
  ASSERT_FALSE(e.Insert("d", "c", Encode({{"_id", 1}, {"name", "a"}}), false));
  ASSERT_FALSE(e.Insert("d", "c", Encode({{"_id", 2}, {"name", "a"}}), false));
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
  ASSERT_EQ(c->indexes.size(), 2u);
  EXPECT_EQ(c->indexes[1].spec, (bson::D{{"v", 2}, {"key", bson::D{{"name", 1}}}, {"name", "name_1"}, {"ns", "d.c"}, {"unique", true}}));
}

TEST(Engine, ValidatorUnlessBypassed) {
  Engine e({});
  ASSERT_FALSE(e.Create("d", "v", {{"validator", bson::D{{"age", bson::D{{"$gte", 0}}}}}}));
  EXPECT_FALSE(e.Insert("d", "v", Encode({{"age", 3}}), false));
  auto err = e.Insert("d", "v", Encode({{"age", -1}}), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 121);
  EXPECT_EQ(err->msg, "Document failed validation");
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
  EXPECT_EQ(e.Find("d", "c")->options, (bson::D{{"capped", true}, {"size", 4096}}));
  EXPECT_FALSE(e.Drop("d", "c"));
  err = e.Drop("d", "c");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 26);
  EXPECT_EQ(err->msg, "ns not found");
  EXPECT_TRUE(e.databases().empty());
}

TEST(Engine, QuerySortSkipLimit) {
  Engine e({});
  int vals[] = {3, 1, 2, 5, 4};
  for (int v : vals) ASSERT_FALSE(e.Insert("d", "c", Encode({{"v", v}, {"odd", v % 2 == 1}}), false));
  EXPECT_EQ(Field(All(e, "d", "c", {}, {{"v", 1}}), "v"), (std::vector<bson::Value>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Field(All(e, "d", "c", {}, {{"v", -1}}, 1, 2), "v"), (std::vector<bson::Value>{4, 3}));
  EXPECT_EQ(Field(All(e, "d", "c", {{"odd", true}}, {}, 1, 1), "v"), (std::vector<bson::Value>{1}));
  EXPECT_EQ(Field(All(e, "d", "c", {{"v", bson::D{{"$gte", 3}}}}), "v"), (std::vector<bson::Value>{3, 5, 4}));
  EXPECT_EQ(e.Count("d", "c", {{"odd", false}}).value(), 2);
  EXPECT_EQ(e.Count("d", "nothing", {}).value(), 0);
  EXPECT_FALSE(e.Query("d", "c", {{"v", bson::D{{"$nope", 1}}}}, {}, 0, 0));
}

TEST(Engine, UpdatesReplacementSetUnsetAndUpsert) {
  Engine e({});
  ASSERT_FALSE(e.Insert("d", "c", Encode({{"_id", 1}, {"a", 1}, {"b", bson::D{{"c", 1}}}}), false));
  auto r = e.Update("d", "c", {{"_id", 1}}, {{"$set", bson::D{{"a", 2}, {"b.d", "x"}}}, {"$unset", bson::D{{"b.c", ""}}}}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 1);
  EXPECT_EQ(All(e, "d", "c")[0], (bson::D{{"_id", 1}, {"a", 2}, {"b", bson::D{{"d", "x"}}}}));
  ASSERT_TRUE(e.Update("d", "c", {{"_id", 1}}, {{"z", 9}}, false));
  EXPECT_EQ(All(e, "d", "c")[0], (bson::D{{"_id", 1}, {"z", 9}}));
  // No match without upsert changes nothing; with upsert inserts.
  r = e.Update("d", "c", {{"_id", 2}}, {{"$set", bson::D{{"a", 1}}}}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 0);
  r = e.Update("d", "c", {{"_id", 2}}, {{"$set", bson::D{{"a", 1}}}}, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->upserted);
  EXPECT_EQ(All(e, "d", "c", {{"_id", 2}})[0], (bson::D{{"_id", 2}, {"a", 1}}));
  // _id may not change.
  EXPECT_FALSE(e.Update("d", "c", {{"_id", 1}}, {{"_id", 3}}, false));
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
  auto log = All(e, "local", "oplog.rs");
  struct Want {
    const char* op;
    const char* ns;
    bson::D o;
  };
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
  bson::Timestamp last{};
  for (size_t i = 0; i < log.size(); ++i) {
    const auto& entry = log[i];
    ASSERT_GE(entry.size(), 6u);
    EXPECT_EQ(entry[0].key, "ts");
    auto ts = *entry[0].value.Get<bson::Timestamp>();
    EXPECT_GT(ts, last) << i;
    last = ts;
    EXPECT_EQ(entry[1].key, "h");
    EXPECT_TRUE(entry[1].value.Is<int64_t>());
    EXPECT_EQ(entry[2], (bson::Elem{"v", 2}));
    EXPECT_EQ(entry[3], (bson::Elem{"op", want[i].op})) << i;
    EXPECT_EQ(entry[4], (bson::Elem{"ns", want[i].ns})) << i;
    EXPECT_EQ(entry[5].key, "o");
    EXPECT_EQ(ToD(entry[5].value), want[i].o) << i;
  }
  EXPECT_EQ(log[2].back(), (bson::Elem{"o2", bson::D{{"_id", 1}}}));
}

}  // namespace
}  // namespace testserver
