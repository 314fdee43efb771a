// The command-line options both database tools share: the general, verbosity,
// connection, authentication and namespace groups, the hidden settings that
// only undeclared option names reach, and the help and version output.
//
// A tool builds its options with New, adds its own groups with AddOptions,
// then calls Parse:
//
//   auto opts = common::options::New("zarvodump", kUsage, {.Auth = true, ...});
//   opts->AddOptions(input);          // input.Name() == "query"
//   auto args = opts->Parse(argc, argv);
//   if (!args) { ...status 3... }
//   if (auto written = opts->WriteHelpOrVersion()) return *written ? 1 : 0;
//   common::log::SetVerbosity(opts->Verbosity.get());
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "common/log/log.h"
#include "platform/flags/flags.h"

namespace common::options {

class ToolOptions;

// Process-wide values, set once before any ToolOptions is built.
// The tool's version and source revision (the build may set them with
// ZARVO_VERSION and ZARVO_GITSPEC).
extern std::string VersionStr;
extern std::string Gitspec;
// Run in order right after the connection group is registered.
extern std::vector<std::function<base::Error(ToolOptions&)>> ConnectionOptFunctions;
// Extra "key: value" lines at the end of the version output.
extern std::vector<std::pair<std::string, std::string>> ExtraVersionLines;

// How many threads may run the tool's work at once (set by New).
int WorkerThreadCount();

struct General {
  bool Help = false;
  bool Version = false;
};

struct Verbosity : common::log::VerbosityLevel {
  std::function<void(std::string_view)> SetVerbosity;  // called for each -v/--verbose
  bool Quiet = false;
  int VLevel = 0;  // accumulated by SetVerbosity

  int Level() const override { return VLevel; }
  bool IsQuiet() const override { return Quiet; }
};

struct Connection {
  std::string Host;
  std::string Port;
};

struct Auth {
  std::string Username;
  std::string Password;
  std::string Source;
  std::string Mechanism;

  // The mechanisms whose users live in "$external".
  bool RequiresExternalDB() const;
  // A user name without a password, for a mechanism that takes one.
  bool ShouldAskForPassword() const;
};

struct Namespace {
  std::string DB;
  std::string Collection;
};

// Settings reachable only through option names that no group declares.
struct HiddenOptions {
  int32_t MaxProcs = 0;
  int32_t BulkBufferSize = 1000;
  int32_t NumDecodingWorkers = 0;
  bool CSVOutputType = false;
  std::optional<std::string> TempUsersColl;
  std::optional<std::string> TempRolesColl;
  std::optional<int32_t> DialTimeoutSeconds = 3;
};

struct EnabledOptions {
  bool Auth = false;
  bool Connection = false;
  bool Namespace = false;
};

// A tool's own option group. It declares its options into the group it is
// given; their targets are its own fields, so it must outlive the ToolOptions.
class ExtraOptions {
 public:
  virtual ~ExtraOptions() = default;
  virtual std::string Name() const = 0;
  virtual void Declare(flags::Group& group) = 0;
};

class ToolOptions {
 public:
  ToolOptions(const ToolOptions&) = delete;
  ToolOptions& operator=(const ToolOptions&) = delete;

  std::string AppName;
  std::string VersionStr;
  std::unique_ptr<common::options::General> General;
  std::unique_ptr<common::options::Verbosity> Verbosity;
  std::unique_ptr<common::options::Connection> Connection;  // null unless enabled
  std::unique_ptr<common::options::Auth> Auth;              // null unless enabled
  std::unique_ptr<common::options::Namespace> Namespace;    // null unless enabled
  std::unique_ptr<common::options::HiddenOptions> HiddenOptions;
  bool Direct = false;         // set by the tool from --host
  std::string ReplicaSetName;  // set by the tool from --host

  // Registers a tool's group, headed "<Name()> options" in the help. A
  // malformed declaration aborts the process.
  void AddOptions(ExtraOptions& extra);

  // Reads the command line: argv[0] is the program and is skipped. Returns the
  // positional arguments in order.
  std::expected<std::vector<std::string>, base::Error> Parse(int argc, const char* const* argv);
  // The same for the arguments after the program name.
  std::expected<std::vector<std::string>, base::Error> Parse(std::span<const std::string> args);

  // Writes the help when --help was given or `force` is set; returns whether
  // --help was given.
  bool PrintHelp(bool force);
  bool PrintHelp(bool force, base::Writer& out);
  // Writes the version lines when --version was given; returns whether it was.
  bool PrintVersion();
  bool PrintVersion(base::Writer& out);
  // For the entry points: the help when --help was given, else the version
  // lines when --version was, written to `out` and flushed when it is a
  // file. Nothing when neither was given; else what writing them gave, with
  // "cannot write the help: <cause>" or "cannot write the version: <cause>".
  std::optional<base::Error> WriteHelpOrVersion(base::Writer& out);
  std::optional<base::Error> WriteHelpOrVersion() { return WriteHelpOrVersion(base::Stdout()); }

  // --authenticationDatabase, else "$external" for the mechanisms that need
  // it, else --db, else "" (the driver's default applies).
  std::string GetAuthenticationDatabase() const;

  const flags::Parser& Parser() const { return *parser_; }

 private:
  friend std::unique_ptr<ToolOptions> New(std::string_view, std::string_view, EnabledOptions, flags::Syntax);
  ToolOptions() = default;
  void verbosityCallback(std::string_view value);

  std::unique_ptr<flags::Parser> parser_;
};

// Builds the options of a tool: its name, its usage text (may span lines) and
// the optional groups it wants. `syntax` is how options are written (the
// platform's own unless a test asks for the other).
std::unique_ptr<ToolOptions> New(std::string_view app_name, std::string_view usage, EnabledOptions enabled,
                                 flags::Syntax syntax = flags::NativeSyntax());

// The hook for option names no group declares. `name` is without its prefix,
// `value` the value attached to it, `rest` the arguments after it. Returns the
// arguments left over (without the next one when it was taken as the value).
std::expected<std::span<const std::string>, base::Error> parseHiddenOption(HiddenOptions& opts, std::string_view name,
                                                                           std::optional<std::string_view> value,
                                                                           std::span<const std::string> rest);

// The version lines, as PrintVersion writes them.
std::string VersionText(const ToolOptions& opts);

}  // namespace common::options
