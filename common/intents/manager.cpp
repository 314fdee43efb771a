/*
 * Sorts discovered intents into regular and special ones and passes the regular ones to workers
 * through a prioritizer. Put files each intent by its kind, and the queries read what Put stored.
 * Finalize builds a prioritizer from the discovery list, installs it and empties the regular
 * containers, after which Pop and Finish only talk to the prioritizer. The lock covers the
 * prioritizer alone, not the containers, so filling and finalizing must be over before workers
 * start.
 */
#include "common/intents/manager.h"

#include "base/abort.h"
#include "common/intents/prioritizer.h"
#include "common/log/log.h"

namespace common::intents {
namespace {

// Takes `from` where `to` has nothing of its own. BSONSize, Options, DB and C
// of the intent already filed never change.
void Merge(Intent& to, const Intent& from) {
  if (!to.BSONFile) to.BSONFile = from.BSONFile;
  // Zero counts as no size: a metadata intent filed first with size 0 takes the 100 of a data
  // intent filed later.
  if (to.Size == 0) to.Size = from.Size;
  if (to.Location.empty()) to.Location = from.Location;
  if (!to.MetadataFile) to.MetadataFile = from.MetadataFile;
  if (to.MetadataLocation.empty()) to.MetadataLocation = from.MetadataLocation;
}

}  // namespace

void Manager::Put(IntentPtr intent) {
  if (!intent) base::Abort("cannot insert nil *Intent into IntentManager");
  // Computed up front because the intent is moved from in several branches below.
  std::string ns = intent->Namespace();

  if (intent->IsOplog()) {
    oplog_intent_ = intent;
    special_intents_[ns] = std::move(intent);
    return;
  }
  // An index intent without a data file fails this test and goes on to be filed as a regular one.
  if (intent->IsSystemIndexes()) {
    index_intents_[intent->DB] = intent;
    special_intents_[ns] = std::move(intent);
    return;
  }
  // A users, roles or version intent without a data file has nothing to
  // restore and is dropped; special intents are never merged.
  auto file_special = [&](IntentPtr& slot) {
    if (!intent->BSONFile) return;
    slot = intent;
    special_intents_[ns] = intent;
  };
  if (intent->IsUsers()) return file_special(users_intent_);
  if (intent->IsRoles()) return file_special(roles_intent_);
  if (intent->IsAuthVersion()) return file_special(version_intent_);

  if (auto it = intents_.find(ns); it != intents_.end()) {
    // Merges in place: the discovery list holds the same object, so it sees the change and the
    // intent keeps its original position.
    Merge(*it->second, *intent);
    return;
  }
  intents_by_discovery_order_.push_back(intent);
  intents_.emplace(std::move(ns), std::move(intent));
}

std::vector<IntentPtr> Manager::Intents() const {
  std::vector<IntentPtr> all(intents_by_discovery_order_);
  for (const auto& [db, intent] : index_intents_) all.push_back(intent);
  for (const IntentPtr& special : {oplog_intent_, users_intent_, roles_intent_, version_intent_}) {
    if (special) all.push_back(special);
  }
  return all;
}

IntentPtr Manager::IntentForNamespace(std::string_view ns) const {
  // "db.system.indexes" can be in both maps, once with data as a special intent and once with
  // metadata only as a regular one.
  if (auto it = intents_.find(ns); it != intents_.end()) return it->second;
  if (auto it = special_intents_.find(ns); it != special_intents_.end()) return it->second;
  return nullptr;
}

IntentPtr Manager::Pop() {
  // Held for the whole of Get, so while Get blocks, other calls to Pop, and calls to Finish, wait
  // as well.
  std::lock_guard lock(prioritizer_lock_);
  if (!prioritizer_) return nullptr;
  return prioritizer_->Get();
}

void Manager::Finish(const IntentPtr& intent) {
  std::lock_guard lock(prioritizer_lock_);
  if (prioritizer_) prioritizer_->Finish(intent);
}

IntentPtr Manager::Peek() const {
  if (intents_by_discovery_order_.empty()) return nullptr;
  return std::make_shared<Intent>(*intents_by_discovery_order_.front());
}

IntentPtr Manager::SystemIndexes(std::string_view database) const {
  auto it = index_intents_.find(database);
  return it == index_intents_.end() ? nullptr : it->second;
}

std::vector<std::string> Manager::SystemIndexDBs() const {
  std::vector<std::string> dbs;
  for (const auto& [db, intent] : index_intents_) dbs.push_back(db);
  return dbs;
}

bool Manager::HasConfigDBIntent() const {
  for (const IntentPtr& intent : intents_by_discovery_order_) {
    if (intent->DB == "config") return true;
  }
  return false;
}

void Manager::Finalize(int kind) {
  std::shared_ptr<IntentPrioritizer> prioritizer;
  switch (kind) {
    case PrioritizeDiscoveryOrder:
      log::Log(log::VerbosityTrace, "finalizing intent manager with legacy prioritizer");
      // Each kind is built from the discovery list here, before the list is cleared at the end.
      prioritizer = std::make_shared<legacyPrioritizer>(intents_by_discovery_order_);
      break;
    case PrioritizeLargestFirst:
      log::Log(log::VerbosityTrace, "finalizing intent manager with longest task first prioritizer");
      prioritizer = NewLongestTaskFirstPrioritizer(intents_by_discovery_order_);
      break;
    case PrioritizeLargestFirstPerDatabase:
      log::Log(log::VerbosityTrace, "finalizing intent manager with multi-database longest task first prioritizer");
      prioritizer = NewMultiDatabaseLTFPrioritizer(intents_by_discovery_order_);
      break;
    default: base::Abort("cannot initialize IntentPrioritizer with unknown type");
  }
  UsePrioritizer(std::move(prioritizer));
  // Only regular intents are handed out, and from now on only by Pop.
  intents_.clear();
  intents_by_discovery_order_.clear();
}

void Manager::UsePrioritizer(std::shared_ptr<IntentPrioritizer> prioritizer) {
  std::lock_guard lock(prioritizer_lock_);
  prioritizer_ = std::move(prioritizer);
}

}  // namespace common::intents
