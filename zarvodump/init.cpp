// The option checks and the preparation of a run.
#include "base/format.h"
#include "common/db/read_preference.h"
#include "common/log/log.h"
#include "zarvodump/dump.h"

namespace zarvodump {

using common::log::Log;
using common::log::VerbosityAlways;

base::Error ZarvoDump::ValidateOptions() const {
  const auto& ns = *ToolOptions->Namespace;
  const auto& in = *InputOptions;
  const auto& out = *OutputOptions;
  auto fail = [](const char* text) { return base::NewError(text); };
  if (out.Out == "-" && ns.Collection.empty()) return fail("can only dump a single collection to stdout");
  if (!ns.Collection.empty() && ns.DB.empty()) return fail("cannot dump a collection without a specified database");
  if (!in.Query.empty() && ns.Collection.empty())
    return fail("cannot dump using a query without a specified collection");
  if (!in.QueryFile.empty() && ns.Collection.empty()) {
    return fail("cannot dump using a queryFile without a specified collection");
  }
  if (!in.Query.empty() && !in.QueryFile.empty()) {
    return fail("either query or queryFile can be specified as a query option, not both");
  }
  if (!in.Query.empty() && in.TableScan) return fail("cannot use --forceTableScan when specifying --query");
  if (out.DumpDBUsersAndRoles && ns.DB.empty()) {
    return fail("must specify a database when running with dumpDbUsersAndRoles");
  }
  if (out.DumpDBUsersAndRoles && !ns.Collection.empty()) {
    return fail("cannot specify a collection when running with dumpDbUsersAndRoles");
  }
  if (out.Oplog && !ns.DB.empty()) return fail("--oplog mode only supported on full dumps");
  if (!out.ExcludedCollections.empty() && !ns.Collection.empty()) {
    return fail("--collection is not allowed when --excludeCollection is specified");
  }
  if (!out.ExcludedCollectionPrefixes.empty() && !ns.Collection.empty()) {
    return fail("--collection is not allowed when --excludeCollectionsWithPrefix is specified");
  }
  if (!out.ExcludedCollections.empty() && ns.DB.empty()) {
    return fail("--db is required when --excludeCollection is specified");
  }
  if (!out.ExcludedCollectionPrefixes.empty() && ns.DB.empty()) {
    return fail("--db is required when --excludeCollectionsWithPrefix is specified");
  }
  if (out.Repair && !in.Query.empty()) return fail("cannot run a query with --repair enabled");
  if (out.Repair && !in.QueryFile.empty()) return fail("cannot run a queryFile with --repair enabled");
  if (!out.Out.empty() && !out.Archive.empty()) return fail("--out not allowed when --archive is specified");
  if (out.Out == "-" && out.Gzip) {
    return fail("compression can't be used when dumping a single collection to standard output");
  }
  if (out.NumParallelCollections <= 0) return fail("numParallelCollections must be positive");
  return {};
}

base::Error ZarvoDump::Init() {
  if (base::Error err = ValidateOptions()) return base::Errorf("bad option: %v", err);
  if (!stdoutWriter) stdoutWriter = &base::Stdout();

  auto provider = common::db::NewSessionProvider(*ToolOptions);
  if (!provider) return base::Errorf("can't create session: %v", provider.error());
  sessionProvider = std::move(*provider);

  sessionProvider->SetReadPreference(driver::Mode::kNearest);
  auto router = sessionProvider->IsZarvos();
  if (!router) return router.error();
  isZarvos = *router;

  if (isZarvos && OutputOptions->Oplog) return base::NewError("can't use --oplog option when dumping from a zarvos");

  driver::Mode mode =
      (!ToolOptions->ReplicaSetName.empty() || isZarvos) ? driver::Mode::kPrimary : driver::Mode::kNearest;
  bson::D tags;
  if (!InputOptions->ReadPreference.empty()) {
    auto pref = common::db::ParseReadPreference(InputOptions->ReadPreference);
    if (!pref) return base::Errorf("error parsing --readPreference : %v", pref.error());
    mode = pref->mode;
    if (pref->tags && !pref->tags->empty()) {
      tags = *pref->tags;
      sessionProvider->SetTags(tags);
    }
  }
  if (isZarvos && mode != driver::Mode::kPrimary) {
    Log(VerbosityAlways,
        "Warning: using a non-primary readPreference with a connection to zarvos may produce "
        "inconsistent duplicates or miss some documents.");
  }
  sessionProvider->SetReadPreference(mode);
  sessionProvider->SetTags(tags);
  sessionProvider->SetFlags(common::db::SessionNoSocketTimeout);

  if (OutputOptions->Repair && isZarvos) return base::NewError("--repair flag cannot be used on a zarvos");

  manager = std::make_unique<common::intents::Manager>();
  progressManager = common::progress::CreateProgressManager();
  return {};
}

}  // namespace zarvodump
