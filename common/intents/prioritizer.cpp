/*
 * Implements three hand-out orders behind Get and Finish. The two single-queue prioritizers pop
 * the front of a deque, which the largest-first one fills from a vector sorted once at
 * construction. The per-database one groups intents into counters, takes the best counter off a
 * heap on Get, changes its key while it is outside, and pushes it back if collections remain.
 * Finish instead changes a key in place and then has the heap rebuilt.
 */
#include "common/intents/prioritizer.h"

#include <algorithm>

namespace common::intents {

IntentPtr legacyPrioritizer::Get() {
  if (queue_.empty()) return nullptr;
  IntentPtr next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

IntentPtr longestTaskFirstPrioritizer::Get() {
  if (queue_.empty()) return nullptr;
  IntentPtr next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

std::unique_ptr<longestTaskFirstPrioritizer> NewLongestTaskFirstPrioritizer(std::vector<IntentPtr> intents) {
  std::sort(intents.begin(), intents.end(), BySize{});
  auto p = std::make_unique<longestTaskFirstPrioritizer>();
  p->queue_.assign(intents.begin(), intents.end());
  return p;
}

void dbCounter::SortCollectionsBySize() { std::sort(collections.begin(), collections.end(), BySize{}); }

IntentPtr dbCounter::PopIntent() {
  if (collections.empty()) return nullptr;
  IntentPtr first = std::move(collections.front());
  collections.pop_front();
  return first;
}

// On a tie both fronts are read, so neither side may be empty: with active 1 against 1, a front of
// 80 comes out before one of 60.
bool DBHeap::Less(const dbCounter& a, const dbCounter& b) {
  if (a.active == b.active) return a.collections.front()->Size > b.collections.front()->Size;
  return a.active < b.active;
}

namespace {
// The standard heap keeps its largest element on top; "largest" must mean
// "comes out first", so the comparison is Less with its arguments swapped.
bool ComesOutAfter(const dbCounter* a, const dbCounter* b) { return DBHeap::Less(*b, *a); }
}  // namespace

void DBHeap::Push(dbCounter* counter) {
  items_.push_back(counter);
  std::push_heap(items_.begin(), items_.end(), ComesOutAfter);
}

dbCounter* DBHeap::Pop() {
  // pop_heap moves the top to the back, where it can be removed cheaply.
  std::pop_heap(items_.begin(), items_.end(), ComesOutAfter);
  dbCounter* top = items_.back();
  items_.pop_back();
  return top;
}

void DBHeap::Init() { std::make_heap(items_.begin(), items_.end(), ComesOutAfter); }

std::unique_ptr<multiDatabaseLTFPrioritizer> NewMultiDatabaseLTFPrioritizer(std::vector<IntentPtr> intents) {
  auto p = std::make_unique<multiDatabaseLTFPrioritizer>();
  for (IntentPtr& intent : intents) {
    auto& counter = p->counter_map_[intent->DB];
    if (!counter) counter = std::make_unique<dbCounter>();
    counter->collections.push_back(std::move(intent));
  }
  for (auto& [db, counter] : p->counter_map_) {
    // Sorting must precede Push, because the heap compares front collections.
    counter->SortCollectionsBySize();
    p->db_heap_.Push(counter.get());
  }
  return p;
}

IntentPtr multiDatabaseLTFPrioritizer::Get() {
  if (db_heap_.Empty()) return nullptr;
  dbCounter* counter = db_heap_.Pop();
  // The counter is off the heap here, so raising its key cannot break the order of the others.
  counter->active++;
  IntentPtr next = counter->PopIntent();
  if (!counter->collections.empty()) db_heap_.Push(counter);
  return next;
}

void multiDatabaseLTFPrioritizer::Finish(const IntentPtr& intent) {
  if (!intent) return;
  auto it = counter_map_.find(intent->DB);
  if (it == counter_map_.end()) return;  // never handed out by us
  dbCounter& counter = *it->second;
  // A drained counter is lowered too, but needs no reordering.
  counter.active--;
  // Only a counter with collections left sits in the heap, now with a stale key.
  if (!counter.collections.empty()) db_heap_.Init();
}

}  // namespace common::intents
