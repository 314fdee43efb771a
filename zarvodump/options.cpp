/*
 * Binds the command-line flags of the two option groups to the fields of InputOptions and
 * OutputOptions. Declare hands out the addresses of those fields, so both objects must stay in
 * place until parsing is done; ValidateOptions then checks the values together.
 */
#include "zarvodump/options.h"

namespace zarvodump {

const char kUsage[] =
    "<options>\n"
    "\n"
    "Export the content of a running server into .bson files.\n"
    "\n"
    "Specify a database with -d and a collection with -c to only dump that database or collection.\n"
    "\n"
    "See the zarvodump page of the ZarvoDB tools documentation for more information.";

void InputOptions::Declare(flags::Group& g) {
  g.Text(&Query, "query").Short('q').Description("query filter, as a JSON string, e.g., '{x:{$gt:1}}'");
  g.Text(&QueryFile, "queryFile").Description("path to a file containing a query filter (JSON)");
  g.Text(&ReadPreference, "readPreference")
      .ValueName("<string>|<json>")
      .Description("specify either a preference name or a preference json object");
  g.Switch(&TableScan, "forceTableScan").Description("force a table scan");
}

void OutputOptions::Declare(flags::Group& g) {
  // No default is declared here: an empty Out lets ValidateOptions tell an absent --out from a
  // given one, and outputPath later puts "dump" in its place.
  g.Text(&Out, "out")
      .Short('o')
      .ValueName("<directory-path>")
      .Description("output directory, or '-' for stdout (defaults to 'dump')");
  g.Switch(&Gzip, "gzip").Description("compress archive our collection output with Gzip");
  g.Switch(&Repair, "repair")
      .Description(
          "try to recover documents from damaged data files (not supported by all storage "
          "engines)");
  g.Switch(&Oplog, "oplog").Description("use oplog for taking a point-in-time snapshot");
  // Without the flag Archive stays empty, which means no archive; the bare flag stores "-", so the
  // two cases remain distinct.
  g.Text(&Archive, "archive")
      .ValueName("<file-path>")
      .Description(
          "dump as an archive to the specified path. If flag is specified without a value, "
          "archive is written to stdout")
      .OptionalValue("-");
  g.Switch(&DumpDBUsersAndRoles, "dumpDbUsersAndRoles")
      .Description("dump user and role definitions for the specified database");
  // Names given here are compared whole, while those of the next flag match the start of a
  // collection name.
  g.TextList(&ExcludedCollections, "excludeCollection")
      .ValueName("<collection-name>")
      .Description(
          "collection to exclude from the dump (may be specified multiple times to exclude "
          "additional collections)");
  g.TextList(&ExcludedCollectionPrefixes, "excludeCollectionsWithPrefix")
      .ValueName("<collection-prefix>")
      .Description(
          "exclude all collections from the dump that have the given prefix (may be specified "
          "multiple times to exclude additional prefixes)");
  // The field itself starts at 0, which ValidateOptions refuses, so the usable value comes from
  // this default.
  g.Int(&NumParallelCollections, "numParallelCollections")
      .Short('j')
      .Description("number of collections to dump in parallel (4 by default)")
      .Default("4")
      .DefaultMask("-");
}

}  // namespace zarvodump
