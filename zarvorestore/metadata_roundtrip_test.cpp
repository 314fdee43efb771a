// What the dump's metadata writer makes of a collection's options and index
// definitions, the restore's metadata reader reads back as the same values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/bson/codec.h"
#include "zarvodump/metadata.h"
#include "zarvorestore/metadata.h"

namespace zarvorestore {
namespace {

using bson::A;
using bson::D;
using bson::M;
using bson::Value;

// The options and indexes, through the writer and back through the reader.
std::expected<Metadata, base::Error> roundTrip(const D& options, const std::vector<D>& indexes, std::string& text) {
  zarvodump::MetadataText writer;
  if (base::Error err = writer.SetOptions(options)) return std::unexpected(err);
  for (const D& index : indexes) {
    if (base::Error err = writer.AddIndex(index)) return std::unexpected(err);
  }
  auto written = writer.Marshal("d.c");
  if (!written) return std::unexpected(written.error());
  text = *written;
  return MetadataFromJSON(text);
}

// Bit for bit, as the server would be sent it: NaN equals itself, -0 differs from 0.
std::string bytes(const D& d) {
  auto b = bson::Marshal(d);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : "";
}

// What the reader gives for one index definition: its fields but "key" as a
// map (a later duplicate wins), and its key.
IndexDocument expectedIndex(const D& index) {
  IndexDocument out;
  for (const auto& e : index) {
    if (e.key == "key") out.Key = *e.value.Get<D>();
    else out.Options.insert_or_assign(e.key, e.value);
  }
  return out;
}

void expectRoundTrip(const D& options, const std::vector<D>& indexes, const std::string& what) {
  std::string text;
  auto meta = roundTrip(options, indexes, text);
  ASSERT_TRUE(meta) << what << ": " << meta.error().Text() << "\n" << text;
  ASSERT_TRUE(meta->Options) << what;
  EXPECT_EQ(bytes(*meta->Options), bytes(options)) << what << "\n"
                                                   << text << "\nread " << base::Sprintf("%v", Value(*meta->Options));
  ASSERT_EQ(meta->Indexes.size(), indexes.size()) << what;
  for (size_t i = 0; i < indexes.size(); ++i) {
    IndexDocument want = expectedIndex(indexes[i]);
    const IndexDocument& got = meta->Indexes[i];
    EXPECT_EQ(bytes(got.Key), bytes(want.Key)) << what << "\n" << text;
    D gotFields, wantFields;
    for (const auto& [k, v] : got.Options) gotFields.push_back({k, v});
    for (const auto& [k, v] : want.Options) wantFields.push_back({k, v});
    EXPECT_EQ(bytes(gotFields), bytes(wantFields)) << what << "\n"
                                                   << text << "\nread " << base::Sprintf("%v", Value(gotFields));
  }
}

constexpr uint64_t kDecimalExponentZero = 0x3040000000000000ull;  // a coefficient times 10^0

// Values the dump once wrote in forms the restore refused, or failed to write.
TEST(MetadataRoundTrip, ValuesOnceRefusedReadBack) {
  struct Case {
    const char* what;
    Value value;
  };
  const Case cases[] = {
      {"regex flag x", bson::Regex{"a b # note", "x"}},
      {"regex flag l", bson::Regex{"\\w", "l"}},
      {"regex flag u", bson::Regex{"\\w", "u"}},
      {"every regex flag", bson::Regex{"a", "ilmsux"}},
      {"the last millisecond of year -1", bson::DateTime{-62167219200001}},
      {"year -10000", bson::DateTime{-377705116800000}},
      {"the earliest date", bson::DateTime{std::numeric_limits<int64_t>::min()}},
      {"a decimal", bson::Decimal128{150, kDecimalExponentZero - (uint64_t{2} << 49)}},
      {"a decimal with 34 digits",
       bson::Decimal128{0x378D8E63FFFFFFFFull, kDecimalExponentZero + (uint64_t{6111} << 49) + 0x1ED09BEAD87C0ull}},
      {"the smallest decimal", bson::Decimal128{1, 0}},
      {"a negative decimal zero", bson::Decimal128{0, 0x8000000000000000ull | (uint64_t{6000} << 49)}},
      {"decimal infinity", bson::Decimal128{0, 0xF800000000000000ull}},
      {"decimal NaN", bson::Decimal128{0, 0x7C00000000000000ull}},
      {"a symbol", bson::Symbol{"sym"}},
      {"a decimal deep in a list", A{Value(D{{"x", A{Value(bson::Decimal128{5, kDecimalExponentZero})}}})}},
      // Documents whose keys look like a $-key form but whose values that
      // form refuses: data, kept as documents.
      {"$oid holding a number", D{{"$oid", 4}}},
      {"$oid holding a short text", D{{"$oid", "abc"}}},
      {"$date holding a non-date", D{{"$date", "soon"}}},
      {"$date holding a boolean", D{{"$date", true}}},
      {"$numberLong holding a number", D{{"$numberLong", 1}}},
      {"$numberInt out of range", D{{"$numberInt", "99999999999"}}},
      {"$timestamp holding a text", D{{"$timestamp", "t"}}},
      {"$code holding a number", D{{"$code", 1}}},
      {"$code with another key", D{{"$code", "f"}, {"x", 1}}},
      {"$regex with an unknown flag", D{{"$regex", "a"}, {"$options", "q"}}},
      {"$regex holding a regex", D{{"$regex", bson::Regex{"a", "i"}}, {"$options", "i"}}},
      {"$binary holding bad base64", D{{"$binary", "!!"}, {"$type", "00"}}},
      {"$ref holding a number", D{{"$ref", 5}, {"$id", 1}}},
      {"$ref whose $id is such data", D{{"$ref", "c"}, {"$id", D{{"$oid", 4}}}}},
      {"$numberDecimal holding a non-number", D{{"$numberDecimal", "ten"}}},
      {"$symbol holding a number", D{{"$symbol", 3}}},
      {"such data inside such data", D{{"$date", D{{"$numberLong", "x"}}}}},
  };
  for (const auto& c : cases) {
    expectRoundTrip(D{{"x", c.value}}, {D{{"key", D{{"a", c.value}}}, {"name", "a_1"}, {"extra", c.value}}}, c.what);
  }
}

// The decoder matches record fields regardless of letter case; an index
// field that differs from "key" only in case is a field of its own.
TEST(MetadataRoundTrip, FieldsDifferingFromKeyOnlyInCaseStayApart) {
  expectRoundTrip(D{{"kEy", 1}, {"key", 2}, {"Key", 3}},
                  {D{{"kEy", D{{"b", 1}}}, {"key", D{{"a", 1}}}, {"KEY", "text"}, {"name", "a_1"}},
                   D{{"key", D{{"z", int64_t{1}}, {"a", -1}}}, {"Key", A{}}, {"name", "z_1_a_-1"}}},
                  "case");
}

// Random documents: every kind the server stores, keys in any letter case
// and keys of the $-key forms holding values those forms refuse.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  D Document(int depth) {
    D d;
    int n = pick(5);
    // Now and then a document whose first key names a $-key form.
    if (pick(4) == 0) {
      auto [key, value] = refusedForm();
      d.push_back({key, std::move(value)});
    }
    for (int i = 0; i < n; ++i) d.push_back({Key(), Any(depth)});
    return d;
  }

  Value Any(int depth) {
    switch (pick(depth > 0 ? 22 : 20)) {
      case 0: return Value(bson::Null{});
      case 1: return Value(static_cast<int32_t>(rng_()));
      case 2: return Value(static_cast<int64_t>(wide()));
      case 3: return Value(Double());
      case 4: return Value(Text());
      case 5: return Value(pick(2) == 0);
      case 6: return Value(bson::DateTime{static_cast<int64_t>(wide())});
      case 7: return Value(bson::DateTime{static_cast<int64_t>(wide()) / 1000000});
      case 8: {
        bson::ObjectId id;
        for (auto& b : id.bytes) b = static_cast<uint8_t>(rng_());
        return Value(id);
      }
      case 9: {
        std::string data;
        for (int i = pick(12); i > 0; --i) data += static_cast<char>(rng_());
        const uint8_t subtypes[] = {0, 1, 2, 3, 4, 5, 0x80, 0xFF};
        return Value(bson::Binary{subtypes[pick(8)], data});
      }
      case 10: return Value(bson::Timestamp{static_cast<uint32_t>(rng_()), static_cast<uint32_t>(rng_())});
      case 11: {
        std::string flags;
        for (char f : std::string_view("gilmsux")) {
          if (pick(3) == 0) flags += f;
        }
        return Value(bson::Regex{Text(), flags});
      }
      case 12: return Value(bson::JavaScript{Text()});
      case 13: return Value(bson::Symbol{Text()});
      case 14: return Value(Decimal());
      case 15: return Value(bson::MinKey{});
      case 16: return Value(bson::MaxKey{});
      case 17: return Value(bson::Undefined{});
      case 18: return Value(bson::CodeWithScope{Text(), std::make_shared<const D>(Document(0))});
      case 19: return Value(static_cast<int32_t>(pick(3)) - 1);
      case 20: return Value(Document(depth - 1));
      default: {
        A a;
        for (int i = pick(4); i > 0; --i) a.push_back(Any(depth - 1));
        return Value(std::move(a));
      }
    }
  }

  std::string Key() {
    static const char* const keys[] = {"a", "b", "key", "kEy", "KEY", "name", "", "é", "$x", "a.b"};
    return pick(3) == 0 ? Text() : keys[pick(10)];
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  uint64_t wide() { return (static_cast<uint64_t>(rng_()) << 32) | rng_(); }

  // Valid UTF-8 (the dialect's strings are UTF-8 text), with the characters
  // the writer escapes.
  std::string Text() {
    static const char* const pieces[] = {"a",
                                         "Z",
                                         "0",
                                         " ",
                                         "\"",
                                         "'",
                                         "\\",
                                         "/",
                                         "<",
                                         ">",
                                         "&",
                                         "\t",
                                         "\n",
                                         "\x01",
                                         "\x7f",
                                         "é",
                                         "€",
                                         "\xF0\x9F\x98\x80",
                                         "\xE2\x80\xA8",
                                         "$",
                                         "."};
    std::string s;
    for (int i = pick(6); i > 0; --i) s += pieces[pick(21)];
    return s;
  }

  double Double() {
    const double specials[] = {0.0,
                               -0.0,
                               1.0,
                               -2.5,
                               1e300,
                               5e-324,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    if (pick(2) == 0) return specials[pick(9)];
    return std::bit_cast<double>(wide() & 0xFFEFFFFFFFFFFFFFull);  // never NaN or infinite
  }

  // Canonical decimals: a coefficient below 10^34 and an exponent in range.
  bson::Decimal128 Decimal() {
    if (pick(8) == 0) return bson::Decimal128{0, pick(2) == 0 ? 0x7C00000000000000ull : 0x7800000000000000ull};
    uint64_t exponent = static_cast<uint64_t>(pick(12288));
    uint64_t coefHigh = pick(2) == 0 ? 0 : wide() % 0x1ED09BEAD87C0ull;
    uint64_t sign = pick(2) == 0 ? 0 : 0x8000000000000000ull;
    return bson::Decimal128{wide(), sign | (exponent << 49) | coefHigh};
  }

  // A key of a $-key form with a value of a kind that form refuses.
  std::pair<std::string, Value> refusedForm() {
    switch (pick(10)) {
      case 0: return {"$oid", Value(4)};
      case 1: return {"$date", Value(true)};
      case 2: return {"$numberLong", Value(int64_t{7})};
      case 3: return {"$numberInt", Value(2.5)};
      case 4: return {"$timestamp", Value("t")};
      case 5: return {"$code", Value(1)};
      case 6: return {"$regex", Value(1)};
      case 7: return {"$binary", Value(false)};
      case 8: return {"$numberDecimal", Value(bson::Null{})};
      default: return {"$symbol", Value(1)};
    }
  }

  std::mt19937 rng_;
};

TEST(MetadataRoundTrip, RandomDocumentsReadBackUnchanged) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    Generator gen(seed);
    D options = gen.Document(3);
    std::vector<D> indexes;
    for (int i = static_cast<int>(seed % 3); i >= 0; --i) {
      D index{{"v", 2}, {"key", gen.Document(2)}, {"name", "i" + std::to_string(i)}};
      for (const auto& e : gen.Document(2)) {
        if (e.key != "key") index.push_back(e);  // the server's index key is always a document
      }
      indexes.push_back(std::move(index));
    }
    expectRoundTrip(options, indexes, "seed " + std::to_string(seed));
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace zarvorestore
