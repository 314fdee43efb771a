/*
 * Turns the command-line options into the Settings of a run, or into the first error found.
 * getTargetDirFromArgs settles where the dump is; ParseAndValidateOptions checks the options
 * against each other, asks the server what it is and copies the accepted values. The order matters
 * where one answer feeds the next: the write concern is built from the node type.
 */
#include "zarvorestore/settings.h"

#include "common/db/write_concern.h"
#include "common/log/log.h"
#include "common/util/util.h"
#include "platform/console/console.h"
#include "zarvorestore/oplog_replay.h"

namespace zarvorestore {

using common::log::Log;
using common::log::Logf;
using common::log::VerbosityDetail;
using common::log::VerbosityInfo;
using common::log::VerbosityTrace;

// An empty result means that no target was given. {"dump"} without the flag gives "dump", no
// arguments with the flag "d" gives "d", and {"a"} with "d" is an error. Two arguments fail on
// their number first, whatever the flag holds.
std::expected<std::string, base::Error> getTargetDirFromArgs(const std::vector<std::string>& extraArgs,
                                                             const std::string& dirFlag) {
  if (extraArgs.size() > 1) return std::unexpected(base::NewError("too many positional arguments"));
  if (!dirFlag.empty() && !extraArgs.empty()) {
    return std::unexpected(
        base::NewError("cannot use both --dir and a positional argument to set the target directory"));
  }
  if (extraArgs.size() == 1) return extraArgs[0];
  if (dirFlag.empty()) return std::string();
  Log(VerbosityInfo, "using --dir flag instead of arguments");
  return dirFlag;
}

// The first failing check decides the error, and no partly filled Settings is returned. Namespace
// and HiddenOptions of tool are dereferenced without a test, so the caller must have set both.
std::expected<Settings, base::Error> ParseAndValidateOptions(const common::options::ToolOptions& tool,
                                                             const InputOptions& input, const OutputOptions& output,
                                                             const std::string& targetDirectory, Server& server,
                                                             base::Reader* stdinReader) {
  auto fail = [](base::Error err) { return std::unexpected(std::move(err)); };
  Settings s;
  Log(VerbosityTrace, "checking options");
  if (input.Objcheck) {
    s.objCheck = true;
    Log(VerbosityTrace, "\tdumping with object check enabled");
  } else {
    Log(VerbosityTrace, "\tdumping with object check disabled");
  }
  const auto& ns = *tool.Namespace;
  if (ns.DB.empty() && !ns.Collection.empty()) {
    return fail(base::NewError("cannot dump a collection without a specified database"));
  }
  if (!ns.DB.empty()) {
    if (base::Error err = common::util::ValidateDBName(ns.DB)) return fail(base::Errorf("invalid db name: %v", err));
  }
  if (!ns.Collection.empty()) {
    if (base::Error err = common::util::ValidateCollectionGrammar(ns.Collection)) {
      return fail(base::Errorf("invalid collection name: %v", err));
    }
  }
  if (input.RestoreDBUsersAndRoles && ns.DB.empty()) {
    return fail(base::NewError("cannot use --restoreDbUsersAndRoles without a specified database"));
  }
  if (input.RestoreDBUsersAndRoles && ns.DB == "admin") {
    return fail(base::NewError("cannot use --restoreDbUsersAndRoles with the admin database"));
  }

  // The first call to the server. The checks above need only the options, so a bad name or pairing
  // fails before the server is asked anything.
  auto zarvos = server.IsZarvos();
  if (!zarvos) return fail(zarvos.error());
  s.isZarvos = *zarvos;
  if (s.isZarvos) Log(VerbosityDetail, "restoring to a sharded system");

  // Without the flag, oplogLimit keeps its default value. The pairing with --oplogReplay is
  // checked before the timestamp is parsed, so that error wins when both are wrong.
  if (!input.OplogLimit.empty()) {
    if (!input.OplogReplay) return fail(base::NewError("cannot use --oplogLimit without --oplogReplay enabled"));
    auto limit = ParseTimestampFlag(input.OplogLimit);
    if (!limit) return fail(base::Errorf("error parsing timestamp argument to --oplogLimit: %v", limit.error()));
    s.oplogLimit = *limit;
  }

  auto [nodeType, nodeErr] = server.GetNodeType();
  if (nodeErr) return fail(base::Errorf("error determining type of connected node: %v", nodeErr));
  Logf(VerbosityDetail, "connected to node type: %v", nodeType);

  auto wc = common::db::BuildWriteConcern(output.WriteConcern, nodeType);
  if (!wc) return fail(base::Errorf("error parsing write concern: %v", wc.error()));
  s.safety = *wc;

  const auto& hidden = *tool.HiddenOptions;
  // Only an absent option selects the default name; a given value is taken as it stands.
  s.tempUsersCol = hidden.TempUsersColl ? *hidden.TempUsersColl : "tempusers";
  s.tempRolesCol = hidden.TempRolesColl ? *hidden.TempRolesColl : "temproles";

  // Zero passes this check; only negative numbers are refused.
  if (output.NumInsertionWorkers < 0) {
    return fail(base::NewError("cannot specify a negative number of insertion workers per collection"));
  }

  // "-" stands for standard input, which has no file name to infer a collection from, so one must
  // be given. The earlier check then ensures that a database is given too.
  if (targetDirectory == "-") {
    if (!input.Archive.empty()) return fail(base::NewError("cannot restore from \"-\" when --archive is specified"));
    if (ns.Collection.empty()) return fail(base::NewError("cannot restore from stdin without a specified collection"));
  }

  if (!stdinReader) {
    // Read straight from the system: a buffered read would wait for a whole
    // buffer before the first document of a slow pipe gets through.
    static platform::RawStdin processStdin;
    // Settings keeps only a pointer, so the reader has to outlive it. A static object does, and
    // later calls without a reader share it; a reader passed in must be kept alive by the caller.
    stdinReader = &processStdin;
  }
  s.stdinReader = stdinReader;

  s.DB = ns.DB;
  s.Collection = ns.Collection;
  s.TargetDirectory = targetDirectory;
  s.Gzip = input.Gzip;
  s.OplogReplay = input.OplogReplay;
  s.RestoreDBUsersAndRoles = input.RestoreDBUsersAndRoles;
  s.Archive = input.Archive;
  s.Drop = output.Drop;
  s.KeepIndexVersion = output.KeepIndexVersion;
  return s;
}

}  // namespace zarvorestore
