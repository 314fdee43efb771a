// The two tools' own option groups, declared here as the tools declare them,
// so the shared options can be tested together with complete option sets.
#pragma once

#include "common/options/options.h"

namespace common::options::testing {

// Declare hands the group the address of each member, and parsed values land there. The object
// must therefore stay alive and in place for as long as the group can write to it. The same holds
// for the other three option types here.
struct RestoreInput : ExtraOptions {
  bool Objcheck = false;
  bool OplogReplay = false;
  // Kept as the text given, for example 1700000000:1, where the part after the colon is optional.
  // Nothing here splits or checks it, so that falls to the code that reads the member.
  std::string OplogLimit;
  std::string Archive;
  bool RestoreDBUsersAndRoles = false;
  std::string Directory;
  bool Gzip = false;

  std::string Name() const override { return "input"; }
  void Declare(flags::Group& g) override {
    g.Switch(&Objcheck, "objcheck").Description("validate all objects before inserting");
    g.Switch(&OplogReplay, "oplogReplay").Description("replay oplog for point-in-time restore");
    g.Text(&OplogLimit, "oplogLimit")
        .ValueName("<seconds>[:ordinal]")
        .Description("only include oplog entries before the provided Timestamp");
    // Three cases stay distinct: the initial empty string when the option is absent, a dash for a
    // bare --archive, and otherwise the file name given.
    g.Text(&Archive, "archive")
        .ValueName("<filename>")
        .Description(
            "restore dump from the specified archive file.  If flag is specified without a value, "
            "archive is read from stdin")
        .OptionalValue("-");
    g.Switch(&RestoreDBUsersAndRoles, "restoreDbUsersAndRoles")
        .Description("restore user and role definitions for the given database");
    g.Text(&Directory, "dir")
        .ValueName("<directory-name>")
        .Description("input directory, use '-' for stdin");
    g.Switch(&Gzip, "gzip").Description("decompress gzipped input");
  }
};

// Its group is named restore, while the name output belongs to DumpOutput, so a lookup by Name
// must not go by the type names.
struct RestoreOutput : ExtraOptions {
  bool Drop = false;
  std::string WriteConcern;
  // This switch and the next are negative: false, the starting value, means that indexes and
  // collection options are restored.
  bool NoIndexRestore = false;
  bool NoOptionsRestore = false;
  bool KeepIndexVersion = false;
  bool MaintainInsertionOrder = false;
  // Both counts start at 0 and get 4 and 1 only through the Default texts in Declare. An object
  // that has not been through option parsing still holds 0, not the documented default.
  int32_t NumParallelCollections = 0;
  int32_t NumInsertionWorkers = 0;
  bool StopOnError = false;
  bool BypassDocumentValidation = false;

  std::string Name() const override { return "restore"; }
  void Declare(flags::Group& g) override {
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
    // Counted per collection, so it multiplies with numParallelCollections: 4 collections with 3
    // workers allow up to 12 inserts at once, the defaults only 4.
    g.Int(&NumInsertionWorkers, "numInsertionWorkersPerCollection")
        .Description("number of insert operations to run concurrently per collection (1 by default)")
        .Default("1")
        .DefaultMask("-");
    g.Switch(&StopOnError, "stopOnError")
        .Description("stop restoring if an error is encountered on insert (off by default)");
    g.Switch(&BypassDocumentValidation, "bypassDocumentValidation")
        .Description("bypass document validation");
  }
};

// Query and QueryFile are two sources for a filter. Declare sets no rule between them, so both can
// be filled and the code that uses them has to decide.
struct DumpQuery : ExtraOptions {
  std::string Query;
  std::string QueryFile;
  std::string ReadPreference;
  bool TableScan = false;

  std::string Name() const override { return "query"; }
  void Declare(flags::Group& g) override {
    g.Text(&Query, "query").Short('q').Description("query filter, as a JSON string, e.g., '{x:{$gt:1}}'");
    g.Text(&QueryFile, "queryFile").Description("path to a file containing a query filter (JSON)");
    g.Text(&ReadPreference, "readPreference")
        .ValueName("<string>|<json>")
        .Description("specify either a preference name or a preference json object");
    g.Switch(&TableScan, "forceTableScan").Description("force a table scan");
  }
};

// Shares the option names archive, gzip and numParallelCollections with the restore groups, but
// here archive and gzip describe what is written, not what is read.
struct DumpOutput : ExtraOptions {
  std::string Out;
  bool Gzip = false;
  bool Repair = false;
  bool Oplog = false;
  std::string Archive;
  bool DumpDBUsersAndRoles = false;
  std::vector<std::string> ExcludedCollections;
  std::vector<std::string> ExcludedCollectionPrefixes;
  int32_t NumParallelCollections = 0;

  std::string Name() const override { return "output"; }
  void Declare(flags::Group& g) override {
    // No Default is set: without the option Out stays empty, and the directory name in the
    // description has to come from the code that reads it.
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
    g.Text(&Archive, "archive")
        .ValueName("<file-path>")
        .Description(
            "dump as an archive to the specified path. If flag is specified without a value, "
            "archive is written to stdout")
        .OptionalValue("-");
    g.Switch(&DumpDBUsersAndRoles, "dumpDbUsersAndRoles")
        .Description("dump user and role definitions for the specified database");
    // Repeated uses add up: a and then b leaves both in the list, in contrast to the single-valued
    // Text options.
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
    g.Int(&NumParallelCollections, "numParallelCollections")
        .Short('j')
        .Description("number of collections to dump in parallel (4 by default)")
        .Default("4")
        .DefaultMask("-");
  }
};

}  // namespace common::options::testing
