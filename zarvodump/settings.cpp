/*
 * Turns parsed options into the Settings of a run and answers the questions that depend on them:
 * the query text, output paths and excluded collections. ValidateOptions runs checkCombinations
 * first and builds a Settings only when no rule is broken, so the methods here can rely on those
 * rules, such as a query never being given both inline and as a file.
 */
#include "zarvodump/settings.h"

#include "base/abort.h"
#include "base/format.h"
#include "zarvodump/names.h"

namespace zarvodump {

std::expected<std::string, base::Error> Settings::GetQuery() const {
  if (!Query.empty()) return Query;
  // Callers must see HasQuery return true first; reaching this point is a programming mistake, not
  // a user error.
  if (QueryFile.empty()) base::Abort("GetQuery can return valid values only for query or queryFile input");
  auto f = base::File::Open(QueryFile);
  if (!f) return std::unexpected(base::Errorf("error reading queryFile: %v", f.error()));
  // The file is read anew on each call and returned unparsed, so an empty file gives an empty
  // text, not an error.
  auto text = base::ReadAll(**f);
  if (!text) return std::unexpected(base::Errorf("error reading queryFile: %v", text.error()));
  return std::move(*text);
}

// With Out empty, db "shop" and name "a.bson" give dump/shop/a.bson, with the platform's
// separator; an empty db puts the file directly under the root.
std::string Settings::outputPath(std::string_view db, std::string_view name) const {
  std::string_view root = Out.empty() ? std::string_view("dump") : Out;
  if (db.empty()) return joinPath({root, name});
  return joinPath({root, db, name});
}

bool Settings::shouldSkipCollection(std::string_view collection) const {
  for (const auto& name : ExcludedCollections) {
    if (collection == name) return true;
  }
  // The prefix "tmp" leaves out both "tmp" and "tmp1", and an empty prefix leaves out every
  // collection. Letter case counts in both loops.
  for (const auto& prefix : ExcludedCollectionPrefixes) {
    if (collection.starts_with(prefix)) return true;
  }
  return false;
}

namespace {

// The first broken rule decides the message, so reordering the checks changes what the user sees.
// Later checks also build on earlier ones: once the second has passed, a collection implies a
// database.
base::Error checkCombinations(const common::options::Namespace& ns, const InputOptions& in, const OutputOptions& out) {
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
  // Refusing a database is enough to refuse a collection too, since a collection without a
  // database has already failed above.
  if (out.Oplog && !ns.DB.empty()) return fail("--oplog mode only supported on full dumps");
  if (!out.ExcludedCollections.empty() && !ns.Collection.empty()) {
    return fail("--collection is not allowed when --excludeCollection is specified");
  }
  if (!out.ExcludedCollectionPrefixes.empty() && !ns.Collection.empty()) {
    return fail("--collection is not allowed when --excludeCollectionsWithPrefix is specified");
  }
  // Together with the two checks above, exclusions are accepted only for a dump of one whole
  // database.
  if (!out.ExcludedCollections.empty() && ns.DB.empty()) {
    return fail("--db is required when --excludeCollection is specified");
  }
  if (!out.ExcludedCollectionPrefixes.empty() && ns.DB.empty()) {
    return fail("--db is required when --excludeCollectionsWithPrefix is specified");
  }
  if (out.Repair && !in.Query.empty()) return fail("cannot run a query with --repair enabled");
  if (out.Repair && !in.QueryFile.empty()) return fail("cannot run a queryFile with --repair enabled");
  // Out is empty unless the user set it, so even an explicit --out dump is refused beside
  // --archive.
  if (!out.Out.empty() && !out.Archive.empty()) return fail("--out not allowed when --archive is specified");
  // Applies to --out - only: an archive written to standard output leaves Out empty and may be
  // compressed.
  if (out.Out == "-" && out.Gzip) {
    return fail("compression can't be used when dumping a single collection to standard output");
  }
  if (out.NumParallelCollections <= 0) return fail("numParallelCollections must be positive");
  return {};
}

}  // namespace

std::expected<Settings, base::Error> ValidateOptions(const common::options::ToolOptions& tool,
                                                     const InputOptions& input, const OutputOptions& output) {
  // The tool options must have been created with their namespace group, because the pointer is
  // followed unchecked.
  const common::options::Namespace& ns = *tool.Namespace;
  if (base::Error err = checkCombinations(ns, input, output)) return std::unexpected(err);
  // The strings and lists are copied, so the settings do not depend on the option objects
  // afterwards. stdoutWriter is not named and keeps its default, the process's standard output.
  // Designated initializers must follow the order in which Settings declares its fields.
  return Settings{
      .DB = ns.DB,
      .Collection = ns.Collection,
      .ReplicaSetName = tool.ReplicaSetName,
      .Query = input.Query,
      .QueryFile = input.QueryFile,
      .ReadPreference = input.ReadPreference,
      .TableScan = input.TableScan,
      .Out = output.Out,
      .Archive = output.Archive,
      .Gzip = output.Gzip,
      .Repair = output.Repair,
      .Oplog = output.Oplog,
      .DumpDBUsersAndRoles = output.DumpDBUsersAndRoles,
      .ExcludedCollections = output.ExcludedCollections,
      .ExcludedCollectionPrefixes = output.ExcludedCollectionPrefixes,
      .NumParallelCollections = output.NumParallelCollections,
  };
}

}  // namespace zarvodump
