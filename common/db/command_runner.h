// The server queries both tools run, as an interface so that code built on
// them (the auth-schema version query, listings) can be given any runner.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/bson/value.h"

namespace common::db {

// Query flags of FindOne (a bit set).
inline constexpr int QueryFlagSnapshot = 1;
inline constexpr int QueryFlagOplogReplay = 2;
inline constexpr int QueryFlagPrefetch = 4;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  virtual std::expected<std::vector<std::string>, base::Error> CollectionNames(std::string_view db) = 0;
  virtual std::expected<std::vector<std::string>, base::Error> DatabaseNames() = 0;
  // The first document of db.collection matching query (a D, M or RawDoc),
  // sorted by the field specifications ("a", "-a") after skipping `skip`;
  // the driver's not-found error when there is none.
  virtual base::Error FindOne(std::string_view db, std::string_view collection, int skip, const bson::Value& query,
                              const std::vector<std::string>& sort, bson::D& into, int flags) = 0;
  // Removes every document of db.collection matching query.
  virtual base::Error Remove(std::string_view db, std::string_view collection, const bson::Value& query) = 0;
  // Runs the command document on db; the reply goes into result.
  virtual base::Error Run(const bson::D& command, bson::D& result, std::string_view db) = 0;
};

}  // namespace common::db
