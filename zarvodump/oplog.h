// The oplog capture of --oplog: which oplog the server keeps, its newest
// entry when the collections start, and the entries written after it, with
// the check that the oplog did not roll past that entry meanwhile.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"
#include "common/db/session_provider.h"
#include "common/intents/intent.h"
#include "platform/bson/value.h"
#include "zarvodump/copy.h"

namespace zarvodump {

// Whether an oplog whose oldest entry has the timestamp `oldest` still holds
// the entry `start`.
bool oplogReaches(bson::Timestamp oldest, bson::Timestamp start);

// The oplog collection of the server: "oplog.rs" for a replica set member,
// "oplog.$main" for a master; "not connected to master" otherwise, "error
// running command: <cause>" when the server cannot be asked.
std::expected<std::string, base::Error> determineOplogCollectionName(common::db::SessionProvider& sessionProvider);

// The capture from one oplog collection of the local database. Used by the
// run's thread only.
class OplogCapture {
 public:
  OplogCapture(common::db::SessionProvider& sessionProvider, CollectionCopier& copier, std::string collection)
      : sessionProvider_(sessionProvider), copier_(copier), collection_(std::move(collection)) {}

  // The timestamp of the newest entry.
  std::expected<bson::Timestamp, base::Error> getOplogStartTime();
  // Whether the oplog still holds the entry ts ("unable to read entry from
  // oplog: <cause>").
  std::expected<bool, base::Error> checkOplogTimestampExists(bson::Timestamp ts);
  // The same as a step of the run: "unable to check oplog for overflow:
  // <cause>", or the overflow error when the entry is gone. again: the check
  // after the capture (it only changes the log line).
  base::Error checkOplog(bson::Timestamp start, bool again);
  // Copies the entries after ts into the intent's data file ("error dumping
  // oplog: <cause>"), then checks again that the oplog still holds ts
  // (checkOplog's errors) before the file is ended as complete. On any
  // failure the file is discarded (discardOutput): a restore must not replay
  // part of the oplog as all of it.
  base::Error DumpOplogAfterTimestamp(const common::intents::IntentPtr& intent, bson::Timestamp ts);

 private:
  common::db::SessionProvider& sessionProvider_;
  CollectionCopier& copier_;
  const std::string collection_;
};

}  // namespace zarvodump
