// Collects the intents the tools discover and hands the regular ones out to
// worker threads. Filled on one thread (Put and the queries), then finalised
// once with a prioritizer, then popped and finished by the workers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/intents/intent.h"

namespace common::intents {

// Kinds of prioritizer that Finalize installs.
enum PriorityType : int {
  PrioritizeDiscoveryOrder = 0,
  PrioritizeLargestFirst = 1,
  PrioritizeLargestFirstPerDatabase = 2,
};

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Files one intent: special intents apart, a regular intent merged into an
  // earlier one of the same namespace. A null intent aborts.
  void Put(IntentPtr intent);

  // Regular intents (discovery order), then legacy index intents (by
  // database), then the oplog, users, roles and version intents that exist.
  std::vector<IntentPtr> Intents() const;
  // The regular intent of the namespace, else the special one, else null.
  IntentPtr IntentForNamespace(std::string_view ns) const;

  // The next intent from the prioritizer (null: no more work). Blocks while
  // the prioritizer's Get blocks; callers queue on one lock.
  IntentPtr Pop();
  void Finish(const IntentPtr& intent);

  // A copy of the first discovered regular intent (sharing its files), or null.
  IntentPtr Peek() const;

  IntentPtr Oplog() const { return oplog_intent_; }
  IntentPtr Users() const { return users_intent_; }
  IntentPtr Roles() const { return roles_intent_; }
  IntentPtr AuthVersion() const { return version_intent_; }
  IntentPtr SystemIndexes(std::string_view database) const;
  std::vector<std::string> SystemIndexDBs() const;
  // Whether a regular intent of database "config" was discovered.
  bool HasConfigDBIntent() const;

  // Installs a prioritizer of the given kind over the discovery list and then
  // forgets the regular intents. An unknown kind aborts.
  void Finalize(int kind);
  // Installs the given prioritizer and changes nothing else (the archive's
  // prioritizer looks announced namespaces up in the regular intents).
  void UsePrioritizer(std::shared_ptr<IntentPrioritizer> prioritizer);

 private:
  std::map<std::string, IntentPtr, std::less<>> intents_;
  std::map<std::string, IntentPtr, std::less<>> special_intents_;
  std::vector<IntentPtr> intents_by_discovery_order_;
  std::shared_ptr<IntentPrioritizer> prioritizer_;
  std::mutex prioritizer_lock_;
  IntentPtr oplog_intent_, users_intent_, roles_intent_, version_intent_;
  std::map<std::string, IntentPtr, std::less<>> index_intents_;
};

inline std::shared_ptr<Manager> CreateIntentManager() { return std::make_shared<Manager>(); }

}  // namespace common::intents
