#include "zarvorestore/options.h"

namespace zarvorestore {

const char kUsage[] =
    "<options> <directory or file to restore>\n"
    "\n"
    "Restore backups generated with zarvodump to a running server.\n"
    "\n"
    "Specify a database with -d to restore a single database from the target directory,\n"
    "or use -d and -c to restore a single collection from a single .bson file.\n"
    "\n"
    "See the zarvorestore page of the ZarvoDB tools documentation for more information.";

void InputOptions::Declare(flags::Group& g) {
  g.Switch(&Objcheck, "objcheck").Description("validate all objects before inserting");
  g.Switch(&OplogReplay, "oplogReplay").Description("replay oplog for point-in-time restore");
  g.Text(&OplogLimit, "oplogLimit")
      .ValueName("<seconds>[:ordinal]")
      .Description("only include oplog entries before the provided Timestamp");
  g.Text(&Archive, "archive")
      .ValueName("<filename>")
      .Description(
          "restore dump from the specified archive file.  If flag is specified without a value, "
          "archive is read from stdin")
      .OptionalValue("-");
  g.Switch(&RestoreDBUsersAndRoles, "restoreDbUsersAndRoles")
      .Description("restore user and role definitions for the given database");
  g.Text(&Directory, "dir").ValueName("<directory-name>").Description("input directory, use '-' for stdin");
  g.Switch(&Gzip, "gzip").Description("decompress gzipped input");
}

void OutputOptions::Declare(flags::Group& g) {
  g.Switch(&Drop, "drop").Description("drop each collection before import");
  g.Text(&WriteConcern, "writeConcern")
      .ValueName("<write-concern>")
      .Description(
          "write concern options e.g. --writeConcern majority, --writeConcern '{w: 3, wtimeout: "
          "500, fsync: true, j: true}' (defaults to 'majority')")
      .Default("majority")
      .DefaultMask("-");
  g.Switch(&NoIndexRestore, "noIndexRestore").Description("don't restore indexes");
  g.Switch(&NoOptionsRestore, "noOptionsRestore").Description("don't restore collection options");
  g.Switch(&KeepIndexVersion, "keepIndexVersion").Description("don't update index version");
  g.Switch(&MaintainInsertionOrder, "maintainInsertionOrder")
      .Description("preserve order of documents during restoration");
  g.Int(&NumParallelCollections, "numParallelCollections")
      .Short('j')
      .Description("number of collections to restore in parallel (4 by default)")
      .Default("4")
      .DefaultMask("-");
  g.Int(&NumInsertionWorkers, "numInsertionWorkersPerCollection")
      .Description("number of insert operations to run concurrently per collection (1 by default)")
      .Default("1")
      .DefaultMask("-");
  g.Switch(&StopOnError, "stopOnError")
      .Description("stop restoring if an error is encountered on insert (off by default)");
  g.Switch(&BypassDocumentValidation, "bypassDocumentValidation").Description("bypass document validation");
}

}  // namespace zarvorestore
