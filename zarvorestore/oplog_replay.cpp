#include "zarvorestore/oplog_replay.h"

#include <charconv>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/cleanup.h"
#include "common/db/bson_source.h"
#include "common/db/decoded_source.h"
#include "common/db/oplog.h"
#include "common/log/log.h"
#include "common/progress/bar.h"
#include "common/progress/progressor.h"
#include "common/util/util.h"
#include "platform/bson/codec.h"
#include "zarvorestore/input_files.h"

namespace zarvorestore {

using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityInfo;

namespace {

// One part of a timestamp: a decimal number from 0 to 2^32-1, optionally
// with a plus sign. Oplog timestamps are unsigned, so a negative part would
// name a point before every entry.
std::expected<uint32_t, base::Error> parseTimestampPart(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.front() == '-') {
    return std::unexpected(base::Errorf("parsing %q: a timestamp part cannot be negative", text));
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
    return std::unexpected(base::Errorf("parsing %q: invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range || n > UINT32_MAX) {
    return std::unexpected(base::Errorf("parsing %q: value out of range (0 to %v)", text, UINT32_MAX));
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

std::expected<bson::Timestamp, base::Error> ParseTimestampFlag(std::string_view ts) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t colon = ts.find(':', start);
    parts.push_back(ts.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 2) return std::unexpected(base::NewError("too many : characters"));
  bson::Timestamp out;
  auto seconds = parseTimestampPart(parts[0]);
  if (!seconds) return std::unexpected(base::Errorf("error parsing timestamp seconds: %v", seconds.error()));
  out.t = *seconds;
  if (parts.size() == 2 && !parts[1].empty()) {
    auto increment = parseTimestampPart(parts[1]);
    if (!increment) {
      return std::unexpected(base::Errorf("error parsing timestamp increment: %v", increment.error()));
    }
    out.i = *increment;
  }
  return out;
}

bool TimestampBeforeLimit(bson::Timestamp ts, bson::Timestamp limit) {
  return limit == bson::Timestamp{} || ts < limit;
}

std::expected<bson::D, base::Error> OplogEntryForApply(std::string_view raw) {
  auto doc = bson::UnmarshalD(raw);
  if (!doc) return std::unexpected(doc.error());
  auto entry = common::db::Oplog::FromD(*doc);
  if (!entry) return std::unexpected(entry.error());
  bson::D out = entry->ToD();
  if (const bson::Value* upsert = bson::Lookup(*doc, "b")) out.push_back({"b", *upsert});
  return out;
}

base::Error ApplyOps(Session& session, bson::A entries) {
  bson::D command{{"applyOps", std::move(entries)}};
  auto reply = session.Run("admin", command);
  // The session turns a reply without ok: 1 into an error of its errmsg.
  if (!reply) return base::Errorf("applyOps: %v", reply.error());
  return {};
}

base::Error RestoreOplog(Server& server, const common::intents::IntentPtr& intent, bson::Timestamp limit) {
  Log(VerbosityAlways, "replaying oplog");
  if (!intent) {
    Log(VerbosityAlways, "no oplog.bson file in root of the dump directory, skipping oplog application");
    return {};
  }

  if (base::Error err = intent->BSONFile->Open()) return err;
  auto closeFile = base::CloseOnExit::IgnoringErrors(*intent->BSONFile,
                                                     "the oplog file was only read: what was applied stays applied");

  // An archive's receiver reads through a buffer its reader lends; it is
  // taken back before the buffer goes away.
  std::unique_ptr<char[]> ioBuffer;
  auto* lent = dynamic_cast<common::intents::FileNeedsIOBuffer*>(intent->BSONFile.get());
  if (lent) {
    ioBuffer = std::make_unique<char[]>(common::intents::kIOBufferSize);
    lent->TakeIOBuffer(std::span<char>(ioBuffer.get(), common::intents::kIOBufferSize));
  }
  base::ScopeGuard giveBack([lent] {
    if (lent) lent->ReleaseIOBuffer();
  });

  auto source = common::db::OpenBSONSourceUnbuffered(std::make_unique<borrowedFile>(intent->BSONFile));
  // The source only borrows the file, so its close has nothing to report.
  base::ScopeGuard closeSource(
      [&source] { base::IgnoreError(source->Close(), "the source borrows the file and closes nothing"); });

  auto progress = common::progress::CreateCountProgressor(intent->BSONSize);
  auto bar = std::make_shared<common::progress::Bar>();
  bar->Name = "oplog";
  bar->BarLength = 24;
  bar->IsBytes = true;
  bar->WaitTime = std::chrono::seconds(3);
  bar->Writer = std::make_shared<common::log::toolLogWriter>(common::log::Global().Writer(VerbosityAlways));
  bar->Watching = progress;
  if (base::Error err = bar->Start()) return err;
  base::ScopeGuard stopBar([&bar] { bar->Stop(); });

  auto sessionOr = EstablishSession(server);
  if (!sessionOr) return sessionOr.error();
  Session& session = **sessionOr;

  int64_t totalOps = 0;
  bool limitReached = false;
  while (auto raw = source->LoadNext()) {
    const auto entrySize = static_cast<int64_t>(raw->size());
    auto entry = OplogEntryForApply(*raw);
    if (!entry) return base::Errorf("error reading oplog: %v", entry.error());
    if (*bson::Lookup(*entry, "op")->Get<std::string>() == "n") continue;
    const bson::Timestamp ts = *bson::Lookup(*entry, "ts")->Get<bson::Timestamp>();
    if (!TimestampBeforeLimit(ts, limit)) {
      Logf(VerbosityDetail, "timestamp %v is not below limit of %v; ending oplog restoration", ts.Packed(),
           limit.Packed());
      limitReached = true;
      break;
    }
    ++totalOps;
    progress->Inc(entrySize);
    if (base::Error err = ApplyOps(session, bson::A{bson::Value(std::move(*entry))})) {
      return base::Errorf("error applying oplog: %v", err);
    }
  }
  if (limitReached && lent) {
    // An archive's oplog is read to the end of its namespace all the same:
    // a reader that stopped early would fail the stream, and the rest must
    // still pass the stream's own checks (its checksum, its end).
    while (source->LoadNext()) {
    }
  }
  if (base::Error err = source->Err()) return err;
  Logf(VerbosityInfo, "applied %v ops", totalOps);
  return {};
}

}  // namespace zarvorestore
