// The oplog replay: the entries the dump captured while it ran are sent to
// the server one "applyOps" command each, in file order, up to --oplogLimit,
// so that the restore matches the moment the dump ended.
#pragma once

#include <expected>
#include <string_view>

#include "base/error.h"
#include "common/intents/intent.h"
#include "platform/bson/value.h"
#include "zarvorestore/server.h"

namespace zarvorestore {

// The seam of the oplog replay's timestamp option: "<seconds>[:ordinal]".
std::expected<bson::Timestamp, base::Error> ParseTimestampFlag(std::string_view ts);

// Whether an oplog entry's timestamp lies below the limit; a zero limit
// admits everything. Timestamps order by seconds, then increment.
bool TimestampBeforeLimit(bson::Timestamp ts, bson::Timestamp limit);

// An oplog entry as it is sent to the server: the seven fields of the oplog
// record, plus an update's upsert flag "b" when the entry has one (without it
// an upserting update would match nothing on the target).
std::expected<bson::D, base::Error> OplogEntryForApply(std::string_view raw);

// One "applyOps" command on "admin" with the given entries.
base::Error ApplyOps(Session& session, bson::A entries);

// Replays the oplog intent's entries below limit (a zero limit: all), on one
// session of server; a null intent is logged and skipped. Opens and closes
// the intent's file; an archive's oplog is read to the end of its namespace
// even when the limit stops the replay early.
base::Error RestoreOplog(Server& server, const common::intents::IntentPtr& oplog, bson::Timestamp limit);

}  // namespace zarvorestore
