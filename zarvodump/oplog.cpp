/*
 * Finds which collection of "local" holds the oplog and copies from it the entries that follow a
 * given timestamp. The name from determineOplogCollectionName goes into an OplogCapture;
 * getOplogStartTime supplies the timestamp before the collections are copied, and
 * DumpOplogAfterTimestamp takes it afterwards. Loss is detected by comparing that timestamp with
 * the oldest remaining entry, because an oplog drops its oldest entries first. The output counts
 * as complete only once the copy, a last such check and the close have all succeeded.
 */
#include "zarvodump/oplog.h"

#include "base/format.h"
#include "common/log/log.h"
#include "common/util/util.h"
#include "zarvodump/files.h"

namespace zarvodump {

using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityInfo;
using common::log::VerbosityTrace;

std::expected<std::string, base::Error> determineOplogCollectionName(common::db::SessionProvider& sessionProvider) {
  bson::D reply;
  if (base::Error err = sessionProvider.Run(bson::D{{"isMaster", 1}}, reply, "admin")) {
    return std::unexpected(base::Errorf("error running command: %v", err));
  }
  bool hasHosts = false;
  bson::Value ismaster;
  for (const auto& e : reply) {
    if (e.key == "hosts") hasHosts = true;
    if (e.key == "ismaster") ismaster = e.value;
  }
  // Tested before ismaster, so a secondary of a replica set, which reports ismaster as false, is
  // still accepted.
  if (hasHosts) {
    Log(VerbosityDetail, "determined cluster to be a replica set");
    Log(VerbosityTrace, "oplog located in local.oplog.rs");
    return "oplog.rs";
  }
  if (common::util::IsFalsy(ismaster)) {
    Log(VerbosityInfo, "zarvodump is not connected to a master");
    return std::unexpected(base::NewError("not connected to master"));
  }
  Log(VerbosityDetail, "not connected to a replica set, assuming master/slave");
  Log(VerbosityTrace, "oplog located in local.oplog.$main");
  return "oplog.$main";
}

namespace {

// Natural order follows insertion in an oplog, so "-$natural" puts the newest entry first and
// "+$natural" the oldest, and one document is enough.
std::expected<bson::Timestamp, base::Error> oplogEntryTime(driver::Session& session, const std::string& coll,
                                                           const char* order) {
  auto entry = session.C("local", coll).Find().Sort({order}).One();
  if (!entry) return std::unexpected(entry.error());
  for (const auto& e : *entry) {
    if (e.key != "ts") continue;
    // The time may be stored as a BSON timestamp or as a packed 64-bit integer; the unsigned cast
    // keeps the bits of a value that reads as negative. A ts of another type ends in the error
    // below.
    if (auto ts = e.value.Get<bson::Timestamp>()) return *ts;
    if (auto n = e.value.Get<int64_t>()) return bson::Timestamp::FromPacked(static_cast<uint64_t>(*n));
  }
  return std::unexpected(base::NewError("oplog entry has no timestamp"));
}

}  // namespace

std::expected<bson::Timestamp, base::Error> OplogCapture::getOplogStartTime() {
  auto session = sessionProvider_.GetSession();
  if (!session) return std::unexpected(session.error());
  return oplogEntryTime(*session, collection_, "-$natural");
}

std::expected<bool, base::Error> OplogCapture::checkOplogTimestampExists(bson::Timestamp ts) {
  auto session = sessionProvider_.GetSession();
  if (!session) return std::unexpected(base::Errorf("unable to read entry from oplog: %v", session.error()));
  auto oldest = oplogEntryTime(*session, collection_, "+$natural");
  if (!oldest) return std::unexpected(base::Errorf("unable to read entry from oplog: %v", oldest.error()));
  Logf(VerbosityTrace, "oldest oplog entry has timestamp %v", static_cast<int64_t>(oldest->Packed()));
  return oplogReaches(*oldest, ts);
}

// Compares bounds instead of looking the entry up: with start (100, 2), an oldest entry of (100,
// 2) still reaches it, while (100, 3) means the start entry is gone.
bool oplogReaches(bson::Timestamp oldest, bson::Timestamp start) {
  // Seconds, then increment, each unsigned: a signed 64-bit comparison would
  // misorder seconds from 2^31 on.
  return oldest <= start;
}

base::Error OplogCapture::checkOplog(bson::Timestamp start, bool again) {
  auto packed = static_cast<int64_t>(start.Packed());
  Logf(VerbosityDetail,
       again ? "checking again if oplog entry %v still exists" : "checking if oplog entry %v still exists", packed);
  auto exists = checkOplogTimestampExists(start);
  if (!exists) return base::Errorf("unable to check oplog for overflow: %v", exists.error());
  if (!*exists)
    return base::NewError("oplog overflow: zarvodump was unable to capture all new oplog entries during execution");
  Logf(VerbosityTrace, "oplog entry %v still exists", packed);
  return {};
}

base::Error OplogCapture::DumpOplogAfterTimestamp(const common::intents::IntentPtr& intent, bson::Timestamp ts) {
  auto session = sessionProvider_.GetSession();
  if (!session) return base::Errorf("error dumping oplog: %v", session.error());
  common::intents::file& out = *intent->BSONFile;
  if (base::Error err = openOutput(out)) {
    return base::Errorf("error dumping oplog: error opening output stream for dumping oplog: %v", err);
  }
  session->SetPrefetch(1.0);
  // The bound is strict: the entry at ts itself is not copied, but it is the one that must still
  // exist afterwards to prove that nothing between it and the copied entries was dropped.
  dumpQuery q{
      .db = "local", .collection = collection_, .filter = bson::D{{"ts", bson::D{{"$gt", ts}}}}, .oplogReplay = true};
  auto [count, err] = copier_.dumpQueryToWriter(*session, q, intent);
  // A failed copy may already have written entries, so the file is discarded before the error is
  // returned.
  if (err) {
    base::IgnoreError(discardOutput(out), "the copy's failure is reported");
    return base::Errorf("error dumping oplog: %v", err);
  }
  // Logged before the overflow check, so this count can appear even for a capture that is then
  // discarded.
  Logf(VerbosityAlways, "\tdumped %v oplog %v", count, count == 1 ? "entry" : "entries");
  // Checked before the file is ended: entries lost while they were copied
  // leave no oplog that reads as complete.
  if (base::Error err = checkOplog(ts, true)) {
    base::IgnoreError(discardOutput(out), "the lost entries are reported");
    return err;
  }
  if (base::Error err = closeAfterCopy(out, {})) {
    base::IgnoreError(discardOutput(out), "the failed end is reported");
    return base::Errorf("error dumping oplog: %v", err);
  }
  return {};
}

}  // namespace zarvodump
