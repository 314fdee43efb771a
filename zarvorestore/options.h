// zarvorestore's own option groups: "input" (what to read) and "restore" (how
// to write it).
#pragma once

#include <cstdint>
#include <string>

#include "common/options/options.h"

namespace zarvorestore {

struct InputOptions : common::options::ExtraOptions {
  bool Objcheck = false;
  bool OplogReplay = false;
  std::string OplogLimit;
  std::string Archive;  // "-" when --archive is given without a value
  bool RestoreDBUsersAndRoles = false;
  std::string Directory;
  bool Gzip = false;

  std::string Name() const override { return "input"; }
  void Declare(flags::Group& g) override;
};

struct OutputOptions : common::options::ExtraOptions {
  bool Drop = false;
  std::string WriteConcern;
  bool NoIndexRestore = false;
  bool NoOptionsRestore = false;
  bool KeepIndexVersion = false;
  bool MaintainInsertionOrder = false;
  int32_t NumParallelCollections = 0;
  int32_t NumInsertionWorkers = 0;
  bool StopOnError = false;
  bool BypassDocumentValidation = false;

  std::string Name() const override { return "restore"; }
  void Declare(flags::Group& g) override;
};

// The usage text the help shows.
extern const char kUsage[];

}  // namespace zarvorestore
