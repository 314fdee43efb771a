// zarvodump's own option groups: "query" (which documents) and "output"
// (where and how they are written).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/options/options.h"

namespace zarvodump {

struct InputOptions : common::options::ExtraOptions {
  std::string Query;
  std::string QueryFile;
  std::string ReadPreference;
  bool TableScan = false;

  std::string Name() const override { return "query"; }
  void Declare(flags::Group& g) override;
};

struct OutputOptions : common::options::ExtraOptions {
  std::string Out;
  bool Gzip = false;
  bool Repair = false;
  bool Oplog = false;
  std::string Archive;  // "-" when --archive is given without a value
  bool DumpDBUsersAndRoles = false;
  std::vector<std::string> ExcludedCollections;
  std::vector<std::string> ExcludedCollectionPrefixes;
  int32_t NumParallelCollections = 0;

  std::string Name() const override { return "output"; }
  void Declare(flags::Group& g) override;
};

// The usage text the help shows.
extern const char kUsage[];

}  // namespace zarvodump
