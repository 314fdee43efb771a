// Users and roles: the auth-schema versions of dump and server, and the merge
// of the dumped users and roles through temporary collections of "admin".
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "common/intents/manager.h"
#include "zarvorestore/metadata.h"
#include "zarvorestore/server.h"
#include "zarvorestore/settings.h"

namespace zarvorestore {

struct authVersionPair {
  int Dump = 0;
  int Server = 0;
};

// The auth-schema version the dump's users and roles were written in: from
// the "authSchema" document of its system.version data (authVersion, null
// when the dump has none), else assumed (3 for --restoreDbUsersAndRoles, 1
// otherwise). Opens and closes the intent's file.
std::expected<int, base::Error> GetDumpAuthVersion(const common::intents::IntentPtr& authVersion,
                                                   const Settings& settings);

// Whether users and roles of the dump's version can go to the server's.
base::Error ValidateAuthVersions(const authVersionPair& versions);

// Whether the run restores users and roles: the dump has some, and the
// options select them (--restoreDbUsersAndRoles, all databases, or admin).
bool ShouldRestoreUsersAndRoles(const Settings& settings, const common::intents::Manager& manager);

// The users-and-roles steps of one run, on one thread.
class UsersAndRoles {
 public:
  // Restores a file's documents into a collection of "admin": the collection
  // pipeline's work, handed in by the run.
  using CollectionLoader =
      std::function<base::Error(const std::string& collection, std::shared_ptr<common::intents::file> data)>;

  UsersAndRoles(const Settings& settings, Server& server, CollectionCommands& commands, CollectionLoader load)
      : settings_(settings), server_(server), commands_(commands), load_(std::move(load)) {}

  // Reads the dump's and the server's auth-schema versions and checks that
  // they go together ("the users and roles collections in the dump have an
  // incompatible auth version with target server: ..." when not).
  base::Error restoreAuthChecks(const common::intents::IntentPtr& authVersion);
  // The versions restoreAuthChecks found (zero before it ran).
  const authVersionPair& AuthVersions() const { return versions_; }

  // Loads the users and roles into temporary collections and has the server
  // merge them; the temporary collections are dropped again on every way out.
  // Either intent may be null; both null does nothing.
  base::Error RestoreUsersOrRoles(const common::intents::IntentPtr& users, const common::intents::IntentPtr& roles);

 private:
  const Settings& settings_;
  Server& server_;
  CollectionCommands& commands_;
  CollectionLoader load_;
  authVersionPair versions_;
};

}  // namespace zarvorestore
