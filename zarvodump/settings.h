// The settings of one run: the options checked once, right after the command
// line is parsed, in the form the steps of the run read them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "common/options/options.h"
#include "zarvodump/options.h"

namespace zarvodump {

// Made by ValidateOptions and never changed afterwards: the run holds them
// privately and its steps receive them by const reference, so any thread may
// read them.
struct Settings {
  // The namespace to dump: empty for all.
  std::string DB;
  std::string Collection;
  std::string ReplicaSetName;  // from the connection string

  // Query.
  std::string Query;
  std::string QueryFile;
  std::string ReadPreference;
  bool TableScan = false;

  // Output.
  std::string Out;      // "-" for standard output; empty for "dump"
  std::string Archive;  // empty without --archive; "-" for standard output
  bool Gzip = false;
  bool Repair = false;
  bool Oplog = false;
  bool DumpDBUsersAndRoles = false;
  std::vector<std::string> ExcludedCollections;
  std::vector<std::string> ExcludedCollectionPrefixes;
  int32_t NumParallelCollections = 0;
  // Where standard-output dumps go; tests put another writer.
  base::Writer* stdoutWriter = &base::Stdout();

  // One collection to standard output (--out -).
  bool stdoutMode() const { return Out == "-"; }
  // Everything into one archive stream (--archive).
  bool archiveMode() const { return !Archive.empty(); }
  // Files under the dump directory.
  bool directoryMode() const { return !stdoutMode() && !archiveMode(); }

  // Whether --query or --queryFile was given.
  bool HasQuery() const { return !Query.empty() || !QueryFile.empty(); }
  // The bytes of --query, else the whole --queryFile ("error reading
  // queryFile: <cause>"). Aborts the process when neither was given.
  std::expected<std::string, base::Error> GetQuery() const;

  // The path of name under the output root (and db when not empty).
  std::string outputPath(std::string_view db, std::string_view name) const;
  // Whether --excludeCollection or --excludeCollectionsWithPrefix leaves the
  // collection out.
  bool shouldSkipCollection(std::string_view collection) const;
};

// Checks the option combinations in a fixed order and returns the first
// failure (its text without the "bad option: " the entry point puts before
// it), else the settings. Asks nothing of the server.
std::expected<Settings, base::Error> ValidateOptions(const common::options::ToolOptions& tool,
                                                     const InputOptions& input, const OutputOptions& output);

}  // namespace zarvodump
