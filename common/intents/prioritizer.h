// The prioritizers that Manager::Finalize installs: hand out in discovery
// order, largest first, or largest first while spreading the work in progress
// over the databases. None locks: the manager serialises every call.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/intents/intent.h"

namespace common::intents {

// Orders intents larger Size first (signed 64-bit comparison).
struct BySize {
  static bool Less(const Intent& a, const Intent& b) { return a.Size > b.Size; }
  bool operator()(const IntentPtr& a, const IntentPtr& b) const { return Less(*a, *b); }
};

// Hands the intents out in the order given (kind 0).
class legacyPrioritizer : public IntentPrioritizer {
 public:
  explicit legacyPrioritizer(std::vector<IntentPtr> queue) : queue_(queue.begin(), queue.end()) {}
  IntentPtr Get() override;
  void Finish(const IntentPtr&) override {}

 private:
  std::deque<IntentPtr> queue_;
};

// Hands the intents out largest Size first (kind 1).
class longestTaskFirstPrioritizer : public IntentPrioritizer {
 public:
  IntentPtr Get() override;
  void Finish(const IntentPtr&) override {}

 private:
  friend std::unique_ptr<longestTaskFirstPrioritizer> NewLongestTaskFirstPrioritizer(std::vector<IntentPtr> intents);
  std::deque<IntentPtr> queue_;
};

// Sorts by BySize (equal sizes in no fixed order).
std::unique_ptr<longestTaskFirstPrioritizer> NewLongestTaskFirstPrioritizer(std::vector<IntentPtr> intents);

// One database's state in the per-database prioritizer.
struct dbCounter {
  int active = 0;                     // handed out and not yet finished
  std::deque<IntentPtr> collections;  // not yet handed out, largest first

  void SortCollectionsBySize();
  // Removes and returns the first collection; null when none is left.
  IntentPtr PopIntent();
};

// A priority heap of counters; the top is the database with the fewest
// intents in progress and, among equals, the largest remaining collection.
// Every counter in it has at least one collection.
class DBHeap {
 public:
  // Whether a comes out before b.
  static bool Less(const dbCounter& a, const dbCounter& b);

  size_t Len() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  void Push(dbCounter* counter);
  // Removes and returns the top counter; the heap must not be empty.
  dbCounter* Pop();
  // Restores the heap order after keys changed in place.
  void Init();

 private:
  std::vector<dbCounter*> items_;  // counters are owned by the prioritizer's map
};

// Largest first per database (kind 2).
class multiDatabaseLTFPrioritizer : public IntentPrioritizer {
 public:
  IntentPtr Get() override;
  void Finish(const IntentPtr& intent) override;

 private:
  friend std::unique_ptr<multiDatabaseLTFPrioritizer> NewMultiDatabaseLTFPrioritizer(std::vector<IntentPtr> intents);
  DBHeap db_heap_;
  // Each counter stays for the whole run; it is in db_heap_ exactly while it
  // has collections left.
  std::map<std::string, std::unique_ptr<dbCounter>, std::less<>> counter_map_;
};

std::unique_ptr<multiDatabaseLTFPrioritizer> NewMultiDatabaseLTFPrioritizer(std::vector<IntentPtr> intents);

}  // namespace common::intents
