// The sample data set: enough variety for the demo and for the dump and
// restore round trip (several databases, collection options, a validator, a
// capped collection, indexes of several kinds, documents of every BSON kind
// and of very different sizes, users and roles). Its content depends only on
// the number of documents asked for, so two servers loaded alike hold the
// same bytes.
#include <cmath>
#include <limits>

#include "testserver/bsonio.h"
#include "testserver/server.h"

namespace testserver {
namespace {

// An object id made from a number, so that reruns give the same ids.
bson::ObjectId IdFor(int64_t i, uint8_t tag) {
  // The layout is four big-endian bytes of seconds, the tag, then the low 56 bits of i, high byte
  // first. For i = 1234 the seconds are 1500000001 and the last two bytes 0x04 0xd2. The tag keeps
  // ids made from the same number for different collections apart.
  bson::ObjectId id;
  // A thousand consecutive numbers share one second, so it is the trailing counter that tells them
  // apart.
  uint32_t seconds = 1500000000u + static_cast<uint32_t>(i / 1000);
  for (int b = 0; b < 4; ++b) id.bytes[static_cast<size_t>(b)] = static_cast<uint8_t>(seconds >> (24 - 8 * b));
  id.bytes[4] = tag;
  for (int b = 0; b < 7; ++b)
    id.bytes[static_cast<size_t>(5 + b)] = static_cast<uint8_t>(static_cast<uint64_t>(i) >> (48 - 8 * b));
  return id;
}

// A value of the kind numbered i (cycling through every BSON kind, some in
// more than one form).
bson::Value KindValue(int64_t i) {
  // i picks the kind by its remainder and also goes into many of the values, so later rounds
  // repeat the kinds with new contents. Where a table holds several forms of one kind, the round
  // number i / 24 picks among them.
  switch (i % 24) {
    case 0: return bson::Value(1.5 * static_cast<double>(i));
    case 1: return bson::Value("text " + std::to_string(i) + " \xc3\xa9\xe2\x82\xac <&>");
    case 2: return bson::Value(bson::D{{"nested", i}, {"deeper", bson::D{{"x", "y"}, {"empty", bson::D{}}}}});
    case 3: return bson::Value(bson::A{1, "two", 3.0, bson::D{{"four", 4}}, bson::A{}});
    case 4: {
      // Generic, UUID and user-defined binary subtypes in turn.
      static const uint8_t kSubtypes[] = {0x00, 0x04, 0x80};
      // i = 4, 28 and 52 give the subtypes 0x00, 0x04 and 0x80. The explicit length 4 is needed
      // because the literal starts with a zero byte, at which a plain C string would end.
      return bson::Value(bson::Binary{kSubtypes[(i / 24) % 3], std::string("\x00\x01\x02\xff", 4) + std::to_string(i)});
    }
    case 5: return bson::Value(bson::Undefined{});
    case 6: return bson::Value(IdFor(i, 0x6b));
    case 7: return bson::Value(i % 2 == 0);
    case 8: return bson::Value(bson::DateTime{1500000000000 + i * 1000});
    case 9: return bson::Value(bson::Null{});
    case 10: return bson::Value(bson::Regex{"^ab+c", "i"});
    case 11: return bson::Value(bson::DBPointer{"sample.people", IdFor(i, 0x70)});
    case 12: return bson::Value(bson::JavaScript{"function() { return 1; }"});
    case 13: return bson::Value(bson::Symbol{"sym"});
    case 14:
      return bson::Value(
          bson::CodeWithScope{"function() { return x; }", std::make_shared<const bson::D>(bson::D{{"x", 1}})});
    case 15: return bson::Value(static_cast<int32_t>(i % 2 ? -i : i));
    case 16: return bson::Value(bson::Timestamp{static_cast<uint32_t>(1500000000 + i), 1});
    // The shift puts the number out of reach of a 32-bit integer: i = 17 gives 146028888064.
    case 17: return bson::Value(static_cast<int64_t>(i) << 33);
    case 18: return bson::Value(bson::Decimal128{static_cast<uint64_t>(i), 0x3040000000000000ULL});
    case 19: return bson::Value(bson::MinKey{});
    case 20: return bson::Value(bson::MaxKey{});
    case 21: {
      // Doubles that text forms tend to lose.
      static const double kOdd[] = {std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    -0.0,
                                    1e300,
                                    5e-324};
      // i = 21 gives NaN, 45 gives infinity, and 165 starts over at NaN.
      return bson::Value(kOdd[(i / 24) % 6]);
    }
    // i = 22 lies 23 days before the epoch, and later rounds go further back.
    case 22: return bson::Value(bson::DateTime{-86400000 * (i + 1)});  // before 1970
    // Remainder 23 ends the cycle with an empty string.
    default: return bson::Value(std::string());
  }
}

}  // namespace

// Collections and indexes are made first through ordinary commands, then the documents go straight
// to the engine under a single lock, and the users come last. The command handlers and CreateUser
// lock mu_ themselves, so neither may be called inside the locked block.
void Server::LoadSample(int64_t n) {
  // RunCommand checks authorization here as it does for a client, so a throwaway session carries a
  // user. cmd is taken by value because RunCommand wants a command it can change.
  auto run = [&](const std::string& db, bson::D cmd) {
    Session admin;
    admin.users.insert("admin.__system");
    RunCommand(admin, db, cmd);
  };
  // key and name lead the definition, and the options are appended beside them, not nested in a
  // document of their own.
  auto index = [](bson::D key, const std::string& name, bson::D options = {}) {
    bson::D spec{{"key", std::move(key)}, {"name", name}};
    for (auto& e : options) spec.push_back(std::move(e));
    return bson::Value(std::move(spec));
  };
  // The documents inserted below pass false for the bypass argument, so they have to satisfy this
  // validator; their ages run from 0 to 89.
  run("sample", {{"create", "people"},
                 {"validator", bson::D{{"age", bson::D{{"$gte", 0}}}}},
                 {"validationLevel", "strict"},
                 {"validationAction", "error"}});
  // name_1 can be unique because each name below contains the document's own number. Two of the
  // indexes start with age, so they need names that differ.
  run("sample", {{"createIndexes", "people"},
                 {"indexes", bson::A{index({{"name", 1}}, "name_1", {{"unique", true}}),
                                     index({{"age", -1}, {"name", 1}}, "age_-1_name_1"),
                                     index({{"bio", "text"}}, "bio_text", {{"default_language", "english"}}),
                                     index({{"age", 1}}, "adults",
                                           {{"partialFilterExpression", bson::D{{"age", bson::D{{"$gte", 18}}}}}})}}});
  run("sample", {{"create", "log"}, {"capped", true}, {"size", 1048576}, {"max", 1000}});
  // No create command precedes this one: building the indexes brings the collection into being.
  run("sample",
      {{"createIndexes", "kinds"},
       {"indexes", bson::A{index({{"k", 1}}, "k_1", {{"sparse", true}}), index({{"i", "hashed"}}, "i_hashed")}}});
  run("inventory", {{"create", "items"}});
  run("inventory",
      {{"createIndexes", "items"},
       {"indexes", bson::A{index({{"sku", 1}, {"qty", -1}}, "sku_1_qty_-1"),
                           index({{"checked", 1}}, "checked_1", {{"expireAfterSeconds", 31536000}}),
                           index({{"where", "2dsphere"}}, "where_2dsphere", {{"2dsphereIndexVersion", 3}})}}});
  // Nothing below inserts into this collection, so it remains an example of one without documents.
  run("inventory", {{"create", "empty"}});

  {
    std::lock_guard lock(mu_);
    for (int64_t i = 0; i < n; ++i) {
      engine_.Insert("sample", "people",
                     Encode({{"_id", i},
                             {"name", "person " + std::to_string(i)},
                             {"age", static_cast<int32_t>(i % 90)},
                             {"bio", "likes the number " + std::to_string(i % 7)}}),
                     false);
      engine_.Insert("sample", "kinds", Encode({{"_id", IdFor(i, 0x01)}, {"k", KindValue(i)}, {"i", i}}), false);
      // Sizes from a few bytes to about a megabyte.
      size_t size = static_cast<size_t>(1) << (i % 21);
      // size doubles from 1 byte at i = 0 to 1048576 at i = 20 and starts over at i = 21, so 21
      // documents in a row hold 2097151 bytes of padding. The fill letter cycles separately
      // through a to z.
      engine_.Insert("sample", "sizes",
                     Encode({{"_id", i}, {"pad", std::string(size, static_cast<char>('a' + i % 26))}}), false);
      // sku repeats after 50 documents, which its index allows as it is not unique. The
      // coordinates stay between -180 and 179 for longitude and -90 and 89 for latitude, so a
      // 2dsphere index can take them: i = 200 gives 20 and -70.
      engine_.Insert("inventory", "items",
                     Encode({{"_id", IdFor(i, 0x02)},
                             {"sku", "sku-" + std::to_string(i % 50)},
                             {"qty", static_cast<int32_t>(i)},
                             {"checked", bson::DateTime{1500000000000 + i * 60000}},
                             {"where", bson::D{{"type", "Point"},
                                               {"coordinates", bson::A{static_cast<double>(i % 360) - 180.0,
                                                                       static_cast<double>(i % 180) - 90.0}}}}}),
                     false);
      // The log collection was created with a maximum of 1000 documents, so the loop stops feeding
      // it at that number.
      if (i < 1000) {
        engine_.Insert("sample", "log",
                       Encode({{"_id", IdFor(i, 0x03)},
                               {"line", i},
                               {"at", bson::DateTime{1500000000000 + i}},
                               {"text", "log line"}}),
                       false);
      }
    }
    // The roles have fixed _id values and are therefore written once, after the loop. They go in
    // as plain documents, with true for the bypass argument.
    engine_.Insert("admin", "system.roles",
                   Encode({{"_id", "sample.reader"},
                           {"role", "reader"},
                           {"db", "sample"},
                           {"privileges", bson::A{bson::D{{"resource", bson::D{{"db", "sample"}, {"collection", ""}}},
                                                          {"actions", bson::A{"find"}}}}},
                           {"roles", bson::A{}}}),
                   true);
    // clerk lists reader of sample among its own roles, so this document refers to the one stored
    // just before.
    engine_.Insert(
        "admin", "system.roles",
        Encode({{"_id", "inventory.clerk"},
                {"role", "clerk"},
                {"db", "inventory"},
                {"privileges", bson::A{bson::D{{"resource", bson::D{{"db", "inventory"}, {"collection", "items"}}},
                                               {"actions", bson::A{"find", "insert", "update"}}}}},
                {"roles", bson::A{bson::D{{"role", "reader"}, {"db", "sample"}}}}}),
        true);
  }
  // Salts made from the names keep the users' documents the same from run
  // to run; these are demonstration accounts with published passwords.
  CreateUser(User{"sample", "reader", "reader-password", "sample-salt:sample.reader"});
  // Both accounts get the root role from CreateUser, not the roles stored above. They differ in
  // the database they must authenticate against, since FindUser looks for the database and the
  // name together.
  CreateUser(User{"admin", "sampleAdmin", "admin-password", "sample-salt:admin.sampleAdmin"});
}

}  // namespace testserver
