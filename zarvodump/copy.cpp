// Copies of documents from the server into an intent's data output: one
// collection, its repair cursor, the users and roles of one database, and
// the oplog entries written while the dump ran.
#include <thread>

#include "base/format.h"
#include "common/log/log.h"
#include "common/progress/bar.h"
#include "common/util/util.h"
#include "platform/bson/raw.h"
#include "zarvodump/dump.h"
#include "zarvodump/files.h"

namespace zarvodump {

using common::intents::IntentPtr;
using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityInfo;
using common::log::VerbosityTrace;

namespace {

const char* documents(int64_t n) { return n == 1 ? "document" : "documents"; }

// The reader hands documents over in batches of whole documents: one hand-over
// per document costs two thread switches, which at 1 KiB per document limits
// a copy to a fraction of what the socket delivers. A batch ends after this
// many bytes (or one larger document).
constexpr size_t kBatchBytes = 1 << 20;

}  // namespace

copyResult dumpIterToWriter(driver::Cursor& cursor, base::Writer& out, common::progress::countProgressor& counter,
                            const notifier& stop, std::string_view ns) {
  // One batch may wait, so the reader fills the next one while the writer
  // writes. Written batches go back to the reader to be filled again: a fresh
  // megabyte for every batch costs a page fault per page.
  base::Chan<std::string> batches(1);
  base::Chan<std::string> spent(3);
  base::Error terminated;  // written by the reader before it closes the queue
  std::thread reader([&] {
    auto fresh = [&] {
      std::string b = spent.TryRecv().value_or(std::string());
      b.clear();
      b.reserve(kBatchBytes);
      return b;
    };
    std::string batch = fresh();
    for (;;) {
      if (stop.Notified()) {
        Log(VerbosityTrace, "terminating writes");
        terminated = common::util::ErrTerminated();
        break;
      }
      std::optional<std::string_view> doc = cursor.NextRaw();
      if (!doc) break;
      batch.append(*doc);
      if (batch.size() >= kBatchBytes) {
        if (!batches.Send(std::move(batch))) return;  // the writer gave up
        batch = fresh();
      }
    }
    if (!batch.empty() && !batches.Send(std::move(batch))) return;
    batches.Close();
  });

  // A data file takes runs of whole documents in one write (each write still
  // ends on a document boundary); other outputs take one document per write.
  const bool runs = dynamic_cast<realBSONFile*>(&out) != nullptr;
  copyResult result;
  auto finish = [&](base::Error err) {
    batches.Close();  // a reader still sending gives up
    reader.join();
    result.err = std::move(err);
    return result;
  };
  while (auto batch = batches.Recv()) {
    std::string_view rest = *batch;
    std::string_view run;  // documents checked but not yet written
    int64_t inRun = 0;
    base::Error err;
    auto flushRun = [&] {
      if (run.empty()) return true;
      if (base::IoResult r = out.Write(run); r.err) {
        err = base::Errorf("error writing to file: %v", r.err);
        return false;
      }
      result.written += inRun;
      counter.Inc(inRun);
      run = {};
      inRun = 0;
      return true;
    };
    while (!rest.empty()) {
      int64_t size = bson::DocumentLength(rest).value_or(0);
      if (size > kMaxDocumentSize) {
        if (flushRun()) {
          err = base::Errorf(
              "a document of %v bytes in %v is larger than the %v bytes a restore accepts; it cannot be dumped", size,
              ns, kMaxDocumentSize);
        }
        break;
      }
      if (size < 5 || static_cast<size_t>(size) > rest.size()) {
        if (flushRun()) {
          err = base::Errorf("error reading collection: a document in %v declares %v bytes and is cut short", ns, size);
        }
        break;
      }
      std::string_view doc = rest.substr(0, static_cast<size_t>(size));
      rest.remove_prefix(doc.size());
      run = std::string_view(run.empty() ? doc.data() : run.data(), run.size() + doc.size());
      ++inRun;
      if (!runs && !flushRun()) break;
    }
    if (!err) flushRun();
    if (err) return finish(std::move(err));
    spent.Send(std::move(*batch));
  }
  reader.join();
  if (base::Error err = cursor.Err()) {
    result.err = base::Errorf("error reading collection: %v", err);
    return result;
  }
  result.err = terminated;
  return result;
}

std::pair<int64_t, base::Error> ZarvoDump::dumpQueryToWriter(driver::Session& session, const dumpQuery& q,
                                                             const IntentPtr& intent) {
  std::string ns = intent->Namespace();
  int64_t total = 0;
  if (!query.empty()) {
    Logf(VerbosityDetail, "not counting query on %v", ns);
  } else {
    auto n = session.C(q.db, q.collection).Count(q.filter);
    if (!n) return {0, base::Errorf("error reading from db: %v", n.error())};
    total = *n;
    Logf(VerbosityDetail, "counted %v %v in %v", total, documents(total), ns);
  }
  auto counter = common::progress::CreateCountProgressor(total);
  auto bar = std::make_shared<common::progress::Bar>();
  bar->Name = ns;
  bar->BarLength = 24;
  bar->Watching = counter;
  progressManager->Attach(bar);

  driver::Query find = session.C(q.db, q.collection).Find(q.filter);
  if (q.snapshot) find.Snapshot();
  if (q.oplogReplay) find.LogReplay();
  driver::Cursor cursor = find.Iter();
  copyResult r = dumpIterToWriter(cursor, *intent->BSONFile, *counter, *shutdownIntentsNotifier, ns);
  progressManager->Detach(bar);
  return {r.written, r.err};
}

base::Error ZarvoDump::DumpIntent(const IntentPtr& intent) {
  auto session = sessionProvider->GetSession();
  if (!session) return session.error();
  session->SetPrefetch(1.0);
  if (base::Error err = intent->BSONFile->Open()) {
    base::IgnoreError(intent->BSONFile->Close(),
                      "the open failed and that is reported; the close releases what it set up");
    return err;
  }
  std::string ns = intent->Namespace();

  dumpQuery q{.db = intent->DB, .collection = intent->C};
  if (!query.empty()) q.filter = query;
  else if (!InputOptions->TableScan) q.snapshot = true;

  int64_t count = 0;
  base::Error err;
  if (stdoutMode()) {
    Logf(VerbosityAlways, "writing %v to stdout", ns);
    std::tie(count, err) = dumpQueryToWriter(*session, q, intent);
  } else if (OutputOptions->Repair) {
    Logf(VerbosityAlways, "writing repair of %v to %v", ns, intent->Location);
    driver::Cursor cursor = session->C(intent->DB, intent->C).Repair();
    common::progress::countProgressor counter(1);
    copyResult r = dumpIterToWriter(cursor, *intent->BSONFile, counter, *shutdownIntentsNotifier, ns);
    count = r.written;
    if (r.err) err = base::Errorf("repair error: %v", r.err);
    else Logf(VerbosityAlways, "\trepair cursor found %v %v in %v", count, documents(count), ns);
  } else {
    Logf(VerbosityAlways, "writing %v to %v", ns, intent->Location);
    std::tie(count, err) = dumpQueryToWriter(*session, q, intent);
  }
  // The end of the file (the buffered tail, the gzip trailer) is written by
  // the close: a failure there is a failure of the copy.
  base::Error closeErr = intent->BSONFile->Close();
  if (err) return err;
  if (closeErr) return base::Errorf("error writing to file: %v", closeErr);
  if (stdoutMode()) Logf(VerbosityAlways, "dumped %v %v", count, documents(count));
  else Logf(VerbosityAlways, "done dumping %v (%v %v)", ns, count, documents(count));
  return {};
}

base::Error ZarvoDump::DumpUsersAndRolesForDB(const std::string& db) {
  auto session = sessionProvider->GetSession();
  if (!session) return session.error();
  struct step {
    IntentPtr intent;
    const char* collection;
    bool filtered;
    const char* what;
    const char* dumping;
  };
  const step steps[] = {
      {manager->Users(), "system.users", true, "Users", "error dumping db users: %v"},
      {manager->Roles(), "system.roles", true, "Roles", "error dumping db roles: %v"},
      {manager->AuthVersion(), "system.version", false, "AuthVersion", "error dumping db auth version: %v"},
  };
  for (const auto& s : steps) {
    if (!s.intent) continue;
    if (base::Error err = s.intent->BSONFile->Open()) {
      base::IgnoreError(s.intent->BSONFile->Close(),
                        "the open failed and that is reported; the close releases what it set up");
      return base::Errorf(std::string("error opening output stream for dumping ") + s.what + ": %v", err);
    }
    dumpQuery q{.db = "admin", .collection = s.collection};
    if (s.filtered) q.filter = bson::D{{"db", db}};
    auto [count, err] = dumpQueryToWriter(*session, q, s.intent);
    (void)count;
    base::Error closeErr = s.intent->BSONFile->Close();
    if (!err && closeErr) err = base::Errorf("error writing to file: %v", closeErr);
    if (err) return base::Errorf(s.dumping, err);
  }
  return {};
}

base::Error ZarvoDump::determineOplogCollectionName() {
  bson::D reply;
  if (base::Error err = sessionProvider->Run(bson::D{{"isMaster", 1}}, reply, "admin")) {
    return base::Errorf("error running command: %v", err);
  }
  bool hasHosts = false;
  bson::Value ismaster;
  for (const auto& e : reply) {
    if (e.key == "hosts") hasHosts = true;
    if (e.key == "ismaster") ismaster = e.value;
  }
  if (hasHosts) {
    Log(VerbosityDetail, "determined cluster to be a replica set");
    Log(VerbosityTrace, "oplog located in local.oplog.rs");
    oplogCollection = "oplog.rs";
    return {};
  }
  if (common::util::IsFalsy(ismaster)) {
    Log(VerbosityInfo, "zarvodump is not connected to a master");
    return base::NewError("not connected to master");
  }
  Log(VerbosityDetail, "not connected to a replica set, assuming master/slave");
  Log(VerbosityTrace, "oplog located in local.oplog.$main");
  oplogCollection = "oplog.$main";
  return {};
}

namespace {

std::expected<bson::Timestamp, base::Error> oplogEntryTime(driver::Session& session, const std::string& coll,
                                                           const char* order) {
  auto entry = session.C("local", coll).Find().Sort({order}).One();
  if (!entry) return std::unexpected(entry.error());
  for (const auto& e : *entry) {
    if (e.key != "ts") continue;
    if (auto ts = e.value.Get<bson::Timestamp>()) return *ts;
    if (auto n = e.value.Get<int64_t>()) return bson::Timestamp::FromPacked(static_cast<uint64_t>(*n));
  }
  return std::unexpected(base::NewError("oplog entry has no timestamp"));
}

}  // namespace

std::expected<bson::Timestamp, base::Error> ZarvoDump::getOplogStartTime() {
  auto session = sessionProvider->GetSession();
  if (!session) return std::unexpected(session.error());
  return oplogEntryTime(*session, oplogCollection, "-$natural");
}

std::expected<bool, base::Error> ZarvoDump::checkOplogTimestampExists(bson::Timestamp ts) {
  auto session = sessionProvider->GetSession();
  if (!session) return std::unexpected(base::Errorf("unable to read entry from oplog: %v", session.error()));
  auto oldest = oplogEntryTime(*session, oplogCollection, "+$natural");
  if (!oldest) return std::unexpected(base::Errorf("unable to read entry from oplog: %v", oldest.error()));
  Logf(VerbosityTrace, "oldest oplog entry has timestamp %v", static_cast<int64_t>(oldest->Packed()));
  return oplogReaches(*oldest, ts);
}

bool oplogReaches(bson::Timestamp oldest, bson::Timestamp start) {
  // Seconds, then increment, each unsigned: a signed 64-bit comparison would
  // misorder seconds from 2^31 on.
  return oldest <= start;
}

base::Error ZarvoDump::DumpOplogAfterTimestamp(bson::Timestamp ts) {
  auto session = sessionProvider->GetSession();
  if (!session) return session.error();
  IntentPtr intent = manager->Oplog();
  if (base::Error err = intent->BSONFile->Open()) {
    base::IgnoreError(intent->BSONFile->Close(),
                      "the open failed and that is reported; the close releases what it set up");
    return base::Errorf("error opening output stream for dumping oplog: %v", err);
  }
  session->SetPrefetch(1.0);
  dumpQuery q{.db = "local",
              .collection = oplogCollection,
              .filter = bson::D{{"ts", bson::D{{"$gt", ts}}}},
              .oplogReplay = true};
  auto [count, err] = dumpQueryToWriter(*session, q, intent);
  base::Error closeErr = intent->BSONFile->Close();
  if (err) return err;
  if (closeErr) return base::Errorf("error writing to file: %v", closeErr);
  Logf(VerbosityAlways, "\tdumped %v oplog %v", count, count == 1 ? "entry" : "entries");
  return {};
}

}  // namespace zarvodump
