// The settings of one run: the options checked once, right after the command
// line is parsed, together with what the checks learnt from the server.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "common/options/options.h"
#include "platform/bson/value.h"
#include "zarvorestore/options.h"
#include "zarvorestore/server.h"

namespace zarvorestore {

// Made by ParseAndValidateOptions and never changed afterwards, except that
// the run resolves its target once, before any step reads them: the default
// "dump" directory, and the database and collection a file target implies.
// The steps of a run receive them by const reference.
struct Settings {
  // The namespace to restore: empty for all.
  std::string DB;
  std::string Collection;
  // The target: a directory, a file, "-" for standard input, or empty.
  std::string TargetDirectory;

  // Input.
  bool Gzip = false;
  bool OplogReplay = false;
  bool RestoreDBUsersAndRoles = false;
  std::string Archive;  // empty without --archive
  base::Reader* stdinReader = nullptr;

  // Output.
  bool Drop = false;
  bool KeepIndexVersion = false;
  bool objCheck = false;
  std::optional<WriteSafety> safety;  // absent: unacknowledged
  std::string tempUsersCol;
  std::string tempRolesCol;

  // From the server and the oplog options.
  bool isZarvos = false;
  bson::Timestamp oplogLimit;  // (0, 0): no limit
};

// The target from the positional arguments and --dir.
std::expected<std::string, base::Error> getTargetDirFromArgs(const std::vector<std::string>& extraArgs,
                                                             const std::string& dirFlag);

// Checks the options in a fixed order and returns the first failure; the
// server is asked (whether it is a router, then its node type) only once the
// checks that need no server have passed. stdinReader is where a collection
// on standard input is read from: null for the process's own standard input.
std::expected<Settings, base::Error> ParseAndValidateOptions(const common::options::ToolOptions& tool,
                                                             const InputOptions& input, const OutputOptions& output,
                                                             const std::string& targetDirectory, Server& server,
                                                             base::Reader* stdinReader);

}  // namespace zarvorestore
