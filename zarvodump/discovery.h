// Discovery: what the server holds, as intents with their output files (in
// the dump directory, in the archive, or standard output), put into the
// intent manager.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"
#include "common/db/session_provider.h"
#include "common/intents/intent.h"
#include "common/intents/manager.h"
#include "zarvodump/settings.h"

namespace zarvodump {

struct Writer;

// Used by the run's thread only, before any copy starts.
class IntentDiscovery {
 public:
  // archive: the archive writer in archive mode, else null.
  IntentDiscovery(const Settings& settings, common::db::SessionProvider& sessionProvider,
                  common::intents::Manager& manager, Writer* archive)
      : settings_(settings), sessionProvider_(sessionProvider), manager_(manager), archive_(archive) {}

  // Every collection of every database but "local" ("error getting database
  // names: <cause>").
  base::Error CreateAllIntents();
  // Every collection of the database that the exclusions leave, with its
  // listed options.
  base::Error CreateIntentsForDatabase(const std::string& db);
  // The one collection, with its options ("error getting collection
  // options: <cause>").
  base::Error CreateCollectionIntent(const std::string& db, const std::string& collection);
  // The intent of a collection with its output files and its document count
  // as its size; a name that cannot become a file of the dump directory is
  // refused before anything is written.
  std::expected<common::intents::IntentPtr, base::Error> NewIntent(const std::string& db,
                                                                   const std::string& collection);
  // The oplog's intent, once the server says which oplog it keeps.
  base::Error CreateOplogIntents();
  // The intents of the users, roles and auth-schema version of one database.
  base::Error CreateUsersRolesVersionIntentsForDB(const std::string& db);

 private:
  const Settings& settings_;
  common::db::SessionProvider& sessionProvider_;
  common::intents::Manager& manager_;
  Writer* const archive_;
};

}  // namespace zarvodump
