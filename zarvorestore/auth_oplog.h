// The steps of a restore that follow the collections: the auth-schema version
// check and the users-and-roles merge, and the oplog replay.
#pragma once

#include <expected>

#include "base/error.h"
#include "platform/bson/value.h"
#include "zarvorestore/restore.h"
#include "zarvorestore/server.h"

namespace zarvorestore {

// The auth-schema version the dump's users and roles were written in: from
// the "authSchema" document of its system.version data, else assumed (3 for
// --restoreDbUsersAndRoles, 1 otherwise).
std::expected<int, base::Error> GetDumpAuthVersion(const ZarvoRestore& restore);

// Whether users and roles of the dump's version can go to the server's.
base::Error ValidateAuthVersions(const authVersionPair& versions);

// One "applyOps" command on "admin" with the given entries.
base::Error ApplyOps(Session& session, bson::A entries);

// Whether an oplog entry's timestamp lies below the limit; a zero limit
// admits everything. Timestamps order by seconds, then increment.
bool TimestampBeforeLimit(bson::Timestamp ts, bson::Timestamp limit);

// An oplog entry as it is sent to the server: the seven fields of the oplog
// record, plus an update's upsert flag "b" when the entry has one (without it
// an upserting update would match nothing on the target).
std::expected<bson::D, base::Error> OplogEntryForApply(std::string_view raw);

}  // namespace zarvorestore
