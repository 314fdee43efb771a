#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/json/decode.h"
#include "common/json/encode.h"

namespace common::json {
namespace {

struct Entry {
  std::string Name;
  bson::Value Value;
  static constexpr auto JSONFields() {
    return std::tuple{field("name", &Entry::Name), field("value", &Entry::Value, omitEmpty)};
  }
};

// Marshal keeps no shared state: threads writing the same record type at
// once all get the right bytes.
TEST(MarshalConcurrencyTest, ThreadsWritingTheSameTypeAgree) {
  const std::vector<Entry> entries = {{"a", Box(NumberLong{1})}, {"b", bson::D{{"x", Box(Date{-1})}}}, {"c", {}}};
  const std::string want =
      R"([{"name":"a","value":{"$numberLong":"1"}},{"name":"b","value":{"x":{"$date":"1969-12-31T23:59:59.999Z"}}},{"name":"c"}])";
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto r = Marshal(entries);
        if (!r || *r != want) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// Unmarshal shares nothing between calls either (its phase error is one
// value made once): threads reading, and failing, at once agree.
TEST(UnmarshalConcurrencyTest, ThreadsReadingAtOnceAgree) {
  const std::string good = "[{name: 'a', value: NumberLong(1)}, {name: 'b', value: {x: Date(-1)}}, {name: 'c'}]";
  const std::string phase = "[-ISODate(1)]";
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::vector<Entry> got;
        base::Error err = Unmarshal(good, &got);
        if (err || got.size() != 3 || got[0].Value != Box(NumberLong{1}) ||
            got[1].Value != bson::Value(bson::M{{"x", Box(Date{-1})}})) {
          ++mismatches[t];
        }
        bson::Value v;
        if (!base::Is(Unmarshal(phase, &v), errPhase())) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace common::json
