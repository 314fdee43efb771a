// The making of a run and its server-side checks.
#include "base/format.h"
#include "common/db/read_preference.h"
#include "common/log/log.h"
#include "zarvodump/archive_writer.h"
#include "zarvodump/dump.h"

namespace zarvodump {

using common::log::Log;
using common::log::VerbosityAlways;

ZarvoDump::ZarvoDump(Settings settings, std::unique_ptr<common::db::SessionProvider> sessionProvider,
                     std::function<void(ZarvoDump&)> startSignalHandler)
    : settings_(std::move(settings)),
      sessionProvider_(std::move(sessionProvider)),
      startSignalHandler_(std::move(startSignalHandler)),
      progressManager_(common::progress::CreateProgressManager()) {}

ZarvoDump::~ZarvoDump() = default;

// Checks the settings against the kind of server connected to and settles the session's read
// preference, tags and flags; the first error ends it.
base::Error ZarvoDump::Init() {
  // Provisional, for the IsZarvos check alone; the mode chosen below replaces it.
  sessionProvider_->SetReadPreference(driver::Mode::kNearest);
  auto router = sessionProvider_->IsZarvos();
  if (!router) return router.error();
  const bool isZarvos = *router;

  if (isZarvos && settings_.Oplog) return base::NewError("can't use --oplog option when dumping from a zarvos");

  // A replica set name or a zarvos defaults to kPrimary, anything else to kNearest; a
  // ReadPreference setting overrides either.
  driver::Mode mode = (!settings_.ReplicaSetName.empty() || isZarvos) ? driver::Mode::kPrimary : driver::Mode::kNearest;
  bson::D tags;
  if (!settings_.ReadPreference.empty()) {
    auto pref = common::db::ParseReadPreference(settings_.ReadPreference);
    if (!pref) return base::Errorf("error parsing --readPreference : %v", pref.error());
    mode = pref->mode;
    // Absent or empty tags leave the local document empty, and that is what SetTags gets below.
    if (pref->tags && !pref->tags->empty()) {
      tags = *pref->tags;
      sessionProvider_->SetTags(tags);
    }
  }
  // Only an explicit ReadPreference leads here, since a zarvos defaults to kPrimary; the run goes
  // on after the warning.
  if (isZarvos && mode != driver::Mode::kPrimary) {
    Log(VerbosityAlways,
        "Warning: using a non-primary readPreference with a connection to zarvos may produce "
        "inconsistent duplicates or miss some documents.");
  }
  sessionProvider_->SetReadPreference(mode);
  sessionProvider_->SetTags(tags);
  sessionProvider_->SetFlags(common::db::SessionNoSocketTimeout);

  // Unlike the oplog check, this one comes after the session is configured, so its error leaves
  // those settings in place.
  if (settings_.Repair && isZarvos) return base::NewError("--repair flag cannot be used on a zarvos");
  return {};
}

}  // namespace zarvodump
