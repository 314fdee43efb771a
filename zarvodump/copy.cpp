#include "zarvodump/copy.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/cleanup.h"
#include "base/format.h"
#include "base/out_of_memory.h"
#include "common/log/log.h"
#include "common/progress/bar.h"
#include "common/util/util.h"
#include "platform/bson/raw.h"
#include "zarvodump/files.h"

namespace zarvodump {

using common::intents::IntentPtr;
using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityTrace;

namespace {

const char* documents(int64_t n) { return n == 1 ? "document" : "documents"; }

// The reader hands documents over in batches of whole documents: one hand-over
// per document costs two thread switches, which at 1 KiB per document limits
// a copy to a fraction of what the socket delivers. A batch ends after this
// many bytes (or one larger document).
constexpr size_t kBatchBytes = 1 << 20;

int64_t Ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

void notifier::Notify() {
  std::lock_guard lock(mu_);
  if (notified_.Notified()) return;
  notified_.Notify();
  for (auto& [id, stop] : stops_) stop();
}

notifier::Registration notifier::OnNotify(std::function<void()> stop) {
  std::lock_guard lock(mu_);
  if (notified_.Notified()) {
    stop();
    return Registration(nullptr, 0);
  }
  uint64_t id = ++next_;
  stops_.emplace(id, std::move(stop));
  return Registration(this, id);
}

notifier::Registration::~Registration() {
  if (!n_) return;
  std::lock_guard lock(n_->mu_);
  n_->stops_.erase(id_);
}

notifier::Copy::Copy(notifier& n) : n_(n) {
  std::lock_guard lock(n_.mu_);
  n_.copies_.push_back(this);
}

notifier::Copy::~Copy() {
  std::lock_guard lock(n_.mu_);
  n_.copies_.erase(std::find(n_.copies_.begin(), n_.copies_.end(), this));
}

// Relaxed: the stamp orders nothing else, and a look that comes a little late
// changes nothing.
void notifier::Copy::BeginWrite() { writingSince_.store(Ticks(), std::memory_order_relaxed); }

void notifier::Copy::EndWrite() { writingSince_.store(0, std::memory_order_relaxed); }

void notifier::Copy::Failed(base::Error err) {
  std::lock_guard lock(n_.mu_);
  failure_ = std::move(err);
}

bool notifier::Copy::Stalled(std::chrono::steady_clock::duration grace) const {
  int64_t since = writingSince_.load(std::memory_order_relaxed);
  if (since == 0) return false;
  // Set before any copy starts and never changed after.
  if (n_.sharedOutputStalled_) return n_.sharedOutputStalled_(grace);
  return Ticks() - since >= grace.count();
}

bool notifier::CopyStalled(std::chrono::steady_clock::duration grace) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(copies_, [&](const Copy* c) { return c->Stalled(grace); });
}

base::Error notifier::StalledFailure(std::chrono::steady_clock::duration grace) const {
  std::lock_guard lock(mu_);
  for (const Copy* c : copies_) {
    if (c->failure_ && c->Stalled(grace)) return c->failure_;
  }
  return {};
}

void notifier::ShareOutput(std::function<bool(std::chrono::steady_clock::duration)> stalled) {
  std::lock_guard lock(mu_);
  sharedOutputStalled_ = std::move(stalled);
}

copyResult dumpIterToWriter(driver::Cursor& cursor, base::Writer& out, common::progress::countProgressor& counter,
                            notifier& stop, std::string_view ns) {
  // One batch may wait, so the reader fills the next one while the writer
  // writes. Written batches go back to the reader to be filled again: a fresh
  // megabyte for every batch costs a page fault per page.
  base::Chan<std::string> batches(1);
  base::Chan<std::string> spent(3);
  notifier::Copy shown(stop);
  base::Error ended;  // how the reading ended; written by the reader before it closes the queue
  // A full batch waits for the writer. While the output takes nothing the
  // reader goes on into the same batch, up to kReadAheadBytes, and offers it
  // after each document: the server's next reply, asked for ahead of time,
  // is read only once the current one is used up, and a failure in it would
  // otherwise wait unseen behind the output.
  enum class HandOver { kSent, kKept, kGaveUp };
  bool readingAhead = false;
  auto offer = [&](std::string& b) {
    for (;;) {
      bool timedOut = false;
      auto wait = readingAhead ? std::chrono::milliseconds(0) : std::chrono::milliseconds(100);
      if (b.size() >= kReadAheadBytes) {
        if (!batches.Send(std::move(b))) return HandOver::kGaveUp;
      } else if (!batches.SendFor(b, wait, &timedOut)) {
        if (!timedOut) return HandOver::kGaveUp;
        if (readingAhead || shown.Stalled(kReadAheadAfter)) {
          readingAhead = true;
          return HandOver::kKept;
        }
        continue;
      }
      readingAhead = false;
      return HandOver::kSent;
    }
  };
  std::thread reader;
  try {
    reader = std::thread([&] {
      bool handedOver = false;  // every batch went to the writer
      base::Error noMemory = base::OutOfMemoryAsError([&] {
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
            ended = common::util::ErrTerminated();
            break;
          }
          std::optional<std::string_view> doc = cursor.NextRaw();
          if (!doc) {
            // A read cut off by the shutdown (its connection shut down) is the
            // stop, not a failure of the server.
            if (base::Error err = cursor.Err(); err && stop.Notified()) {
              ended = common::util::ErrTerminated();
            } else if (err) {
              // Shown before the hand-over below, which waits while the writer
              // does.
              ended = base::Errorf("error reading collection: %v", err);
              shown.Failed(ended);
            }
            break;
          }
          batch.append(*doc);
          if (batch.size() >= kBatchBytes) {
            HandOver hand = offer(batch);
            if (hand == HandOver::kGaveUp) return;  // the writer gave up
            if (hand == HandOver::kSent) batch = fresh();
          }
        }
        handedOver = batch.empty() || batches.Send(std::move(batch));
      });
      if (noMemory) {
        // A batch or a reply that finds no memory ends the reading as a
        // failed read does.
        ended = base::Errorf("error reading collection: %v", noMemory);
        shown.Failed(ended);
      } else if (!handedOver) {
        return;  // the writer gave up
      }
      batches.Close();
    });
  } catch (const std::system_error& e) {
    return copyResult{0, base::Errorf("cannot start the document reader of %v: %v", ns, e.what())};
  }
  // The writer's own allocations are small, but one that fails unwinds this
  // copy: its reader is stopped and waited for first.
  base::ScopeGuard stopReader([&] {
    if (!reader.joinable()) return;
    batches.Close();
    reader.join();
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
      shown.BeginWrite();
      base::IoResult r = out.Write(run);
      shown.EndWrite();
      if (r.err) {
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
  result.err = ended;
  return result;
}

std::pair<int64_t, base::Error> CollectionCopier::dumpQueryToWriter(driver::Session& session, const dumpQuery& q,
                                                                    const IntentPtr& intent) {
  std::string ns = intent->Namespace();
  // The shutdown reaches a count or a read that waits on the server.
  notifier::Registration stopOnShutdown = shutdown_.OnNotify(session.Interrupter());
  int64_t total = 0;
  if (!query_.empty()) {
    Logf(VerbosityDetail, "not counting query on %v", ns);
  } else {
    auto n = session.C(q.db, q.collection).Count(q.filter);
    if (!n) {
      // A count cut off by the shutdown is the stop, as for a read.
      if (shutdown_.Notified()) return {0, common::util::ErrTerminated()};
      return {0, base::Errorf("error reading from db: %v", n.error())};
    }
    total = *n;
    Logf(VerbosityDetail, "counted %v %v in %v", total, documents(total), ns);
  }
  auto counter = common::progress::CreateCountProgressor(total);
  auto bar = std::make_shared<common::progress::Bar>();
  bar->Name = ns;
  bar->BarLength = 24;
  bar->Watching = counter;
  progressManager_.Attach(bar);

  driver::Query find = session.C(q.db, q.collection).Find(q.filter);
  if (q.snapshot) find.Snapshot();
  if (q.oplogReplay) find.LogReplay();
  driver::Cursor cursor = find.Iter();
  copyResult r = dumpIterToWriter(cursor, *intent->BSONFile, *counter, shutdown_, ns);
  progressManager_.Detach(bar);
  return {r.written, r.err};
}

base::Error CollectionCopier::DumpIntent(const IntentPtr& intent) {
  auto session = sessionProvider_.GetSession();
  if (!session) return session.error();
  session->SetPrefetch(1.0);
  if (base::Error err = openOutput(*intent->BSONFile)) return err;
  std::string ns = intent->Namespace();

  dumpQuery q{.db = intent->DB, .collection = intent->C};
  if (!query_.empty()) q.filter = query_;
  else if (!settings_.TableScan) q.snapshot = true;

  int64_t count = 0;
  base::Error err;
  if (settings_.stdoutMode()) {
    Logf(VerbosityAlways, "writing %v to stdout", ns);
    std::tie(count, err) = dumpQueryToWriter(*session, q, intent);
  } else if (settings_.Repair) {
    Logf(VerbosityAlways, "writing repair of %v to %v", ns, intent->Location);
    notifier::Registration stopOnShutdown = shutdown_.OnNotify(session->Interrupter());
    driver::Cursor cursor = session->C(intent->DB, intent->C).Repair();
    common::progress::countProgressor counter(1);
    copyResult r = dumpIterToWriter(cursor, *intent->BSONFile, counter, shutdown_, ns);
    count = r.written;
    if (r.err) err = base::Errorf("repair error: %v", r.err);
    else Logf(VerbosityAlways, "\trepair cursor found %v %v in %v", count, documents(count), ns);
  } else {
    Logf(VerbosityAlways, "writing %v to %v", ns, intent->Location);
    std::tie(count, err) = dumpQueryToWriter(*session, q, intent);
  }
  if (base::Error closed = closeAfterCopy(*intent->BSONFile, std::move(err))) return closed;
  if (settings_.stdoutMode()) Logf(VerbosityAlways, "dumped %v %v", count, documents(count));
  else Logf(VerbosityAlways, "done dumping %v (%v %v)", ns, count, documents(count));
  return {};
}

base::Error DumpUsersAndRolesForDB(CollectionCopier& copier, common::db::SessionProvider& sessionProvider,
                                   const std::string& db, const common::intents::Manager& manager) {
  auto session = sessionProvider.GetSession();
  if (!session) return session.error();
  struct step {
    IntentPtr intent;
    const char* collection;
    bool filtered;
    const char* what;
    const char* dumping;
  };
  const step steps[] = {
      {manager.Users(), "system.users", true, "Users", "error dumping db users: %v"},
      {manager.Roles(), "system.roles", true, "Roles", "error dumping db roles: %v"},
      {manager.AuthVersion(), "system.version", false, "AuthVersion", "error dumping db auth version: %v"},
  };
  for (const auto& s : steps) {
    if (!s.intent) continue;
    if (base::Error err = openOutput(*s.intent->BSONFile)) {
      return base::Errorf(std::string("error opening output stream for dumping ") + s.what + ": %v", err);
    }
    dumpQuery q{.db = "admin", .collection = s.collection};
    if (s.filtered) q.filter = bson::D{{"db", db}};
    base::Error err = copier.dumpQueryToWriter(*session, q, s.intent).second;
    if (base::Error closed = closeAfterCopy(*s.intent->BSONFile, std::move(err)))
      return base::Errorf(s.dumping, closed);
  }
  return {};
}

}  // namespace zarvodump
