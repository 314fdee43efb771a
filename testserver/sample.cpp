// The sample data set: enough variety for the demo and for end-to-end tests
// of the tools (several databases, collection options, a validator, several
// indexes, documents of every BSON kind and of very different sizes, users
// and roles).
#include "testserver/bsonio.h"
#include "testserver/server.h"

namespace testserver {
namespace {

// A value of the kind numbered k (cycling through every BSON kind).
bson::Value KindValue(int64_t i) {
  switch (i % 20) {
    case 0: return bson::Value(1.5 * static_cast<double>(i));
    case 1: return bson::Value("text " + std::to_string(i));
    case 2: return bson::Value(bson::D{{"nested", i}, {"deeper", bson::D{{"x", "y"}}}});
    case 3: return bson::Value(bson::A{1, "two", 3.0, bson::D{{"four", 4}}});
    case 4: return bson::Value(bson::Binary{0, std::string("\x00\x01\x02\xff", 4)});
    case 5: return bson::Value(bson::Undefined{});
    case 6: return bson::Value(bson::ObjectId::New());
    case 7: return bson::Value(i % 2 == 0);
    case 8: return bson::Value(bson::DateTime{1500000000000 + i});
    case 9: return bson::Value(bson::Null{});
    case 10: return bson::Value(bson::Regex{"^ab+c", "i"});
    case 11: return bson::Value(bson::DBPointer{"sample.people", bson::ObjectId::New()});
    case 12: return bson::Value(bson::JavaScript{"function() { return 1; }"});
    case 13: return bson::Value(bson::Symbol{"sym"});
    case 14:
      return bson::Value(bson::CodeWithScope{"function() { return x; }", std::make_shared<const bson::D>(bson::D{{"x", 1}})});
    case 15: return bson::Value(static_cast<int32_t>(i));
    case 16: return bson::Value(bson::Timestamp{static_cast<uint32_t>(1500000000 + i), 1});
    case 17: return bson::Value(static_cast<int64_t>(i) << 33);
    case 18: return bson::Value(bson::Decimal128{static_cast<uint64_t>(i), 0x3040000000000000ULL});
    default: return (i / 20) % 2 ? bson::Value(bson::MinKey{}) : bson::Value(bson::MaxKey{});
  }
}

}  // namespace

void Server::LoadSample(int64_t n) {
  auto run = [&](const std::string& db, bson::D cmd) {
    Session admin;
    admin.users.insert("admin.__system");
    RunCommand(admin, db, cmd);
  };
  run("sample", {{"create", "people"},
                 {"validator", bson::D{{"age", bson::D{{"$gte", 0}}}}},
                 {"validationLevel", "strict"}});
  run("sample", {{"createIndexes", "people"},
                 {"indexes", bson::A{bson::D{{"key", bson::D{{"name", 1}}}, {"name", "name_1"}, {"unique", true}},
                                     bson::D{{"key", bson::D{{"age", -1}, {"name", 1}}}, {"name", "age_-1_name_1"}}}}});
  run("sample", {{"create", "log"}, {"capped", true}, {"size", 1048576}, {"max", 1000}});
  run("sample", {{"createIndexes", "kinds"},
                 {"indexes", bson::A{bson::D{{"key", bson::D{{"k", 1}}}, {"name", "k_1"}, {"sparse", true}}}}});
  run("inventory", {{"create", "items"}});
  run("inventory", {{"createIndexes", "items"},
                    {"indexes", bson::A{bson::D{{"key", bson::D{{"sku", 1}, {"qty", -1}}}, {"name", "sku_1_qty_-1"}}}}});
  run("inventory", {{"create", "empty"}});

  {
  std::lock_guard lock(mu_);
  for (int64_t i = 0; i < n; ++i) {
    engine_.Insert("sample", "people",
                   Encode({{"_id", i}, {"name", "person " + std::to_string(i)}, {"age", static_cast<int32_t>(i % 90)}}),
                   false);
    engine_.Insert("sample", "kinds", Encode({{"_id", bson::ObjectId::New()}, {"k", KindValue(i)}, {"i", i}}), false);
    // Sizes from a few bytes to about a megabyte.
    size_t size = static_cast<size_t>(1) << (i % 21);
    engine_.Insert("sample", "sizes", Encode({{"_id", i}, {"pad", std::string(size, 'x')}}), false);
    engine_.Insert("inventory", "items",
                   Encode({{"sku", "sku-" + std::to_string(i % 50)}, {"qty", static_cast<int32_t>(i)}}), false);
    if (i < 1000) engine_.Insert("sample", "log", Encode({{"line", i}, {"text", "log line"}}), false);
  }
  engine_.Insert("admin", "system.roles",
                 Encode({{"_id", "sample.reader"},
                         {"role", "reader"},
                         {"db", "sample"},
                         {"privileges", bson::A{bson::D{{"resource", bson::D{{"db", "sample"}, {"collection", ""}}},
                                                        {"actions", bson::A{"find"}}}}},
                         {"roles", bson::A{}}}),
                 true);
  }
  CreateUser(User{"sample", "reader", "reader-password"});
  CreateUser(User{"admin", "sampleAdmin", "admin-password"});
}

}  // namespace testserver
