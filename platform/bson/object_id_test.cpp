/*
 * Checks that ids made by four threads at the same time are all distinct and carry a time within
 * five seconds of the clock read at the start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "platform/bson/value.h"

namespace bson {
namespace {

TEST(ObjectId, NewIdsAreUniqueAcrossThreadsAndCarryTheTime) {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::vector<ObjectId>> made(4);
  std::vector<std::thread> threads;
  // Each thread appends to its own list, so no lock is needed around the vectors.
  for (auto& list : made) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 1000; ++i) list.push_back(ObjectId::New());
    });
  }
  for (auto& t : threads) t.join();
  std::set<ObjectId> all;
  for (const auto& list : made) {
    for (const ObjectId& id : list) {
      all.insert(id);
      EXPECT_LE(std::abs(id.Seconds() - now), 5);
    }
  }
  EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace bson
