/*
 * Builds the command-line options that the tools share, lets a tool add its own groups, parses the
 * arguments and prints help or version text. New wires a parser to heap-allocated option structs
 * and routes names the parser does not know to parseHiddenOption. Tool groups are then added with
 * AddOptions, after which Parse fills the structs and the print and query methods read them. The
 * globals near the top feed New and VersionText, so they have to be set before those run. New and
 * Parse also store a process-wide worker thread count, which WorkerThreadCount returns.
 */
#include "common/options/options.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/abort.h"
#include "base/format.h"

#ifndef ZARVO_VERSION
#define ZARVO_VERSION "built-without-version-string"
#endif
#ifndef ZARVO_GITSPEC
#define ZARVO_GITSPEC "built-without-git-spec"
#endif

namespace common::options {

// Copied into each ToolOptions by New, so a later change does not reach objects that already
// exist. Gitspec, in contrast, is read afresh whenever the version text is built.
std::string VersionStr = ZARVO_VERSION;
std::string Gitspec = ZARVO_GITSPEC;
// New runs these in order when the connection group is enabled, right after registering it. Auth
// and Namespace are still null at that point, and a returned error aborts the program.
std::vector<std::function<base::Error(ToolOptions&)>> ConnectionOptFunctions;
std::vector<std::pair<std::string, std::string>> ExtraVersionLines;

namespace {

// One count for the whole process: the latest New or successful Parse to store a value wins, and
// readers before that see 1.
std::atomic<int> worker_threads{1};

// The operating system and architecture the program was built for (not the
// machine the build ran on), in the short names the version output uses.
#if defined(_WIN32)
constexpr std::string_view kTargetOS = "windows";
#elif defined(__linux__)
constexpr std::string_view kTargetOS = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kTargetOS = "darwin";
#elif defined(__FreeBSD__)
constexpr std::string_view kTargetOS = "freebsd";
#else
constexpr std::string_view kTargetOS = "unknown";
#endif

#if defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kTargetArch = "386";
#elif defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kTargetArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kTargetArch = "arm64";
#elif defined(__arm__)
constexpr std::string_view kTargetArch = "arm";
#else
constexpr std::string_view kTargetArch = "unknown";
#endif

#if defined(__clang__)
// Clang also defines __GNUC__, so it has to be tested first or it would be reported as g++.
constexpr std::string_view kCompiler = "clang++";
#elif defined(__GNUC__)
constexpr std::string_view kCompiler = "g++";
#elif defined(_MSC_VER)
constexpr std::string_view kCompiler = "msvc";
#else
constexpr std::string_view kCompiler = "unknown";
#endif

#if defined(__VERSION__)
constexpr std::string_view kToolchainVersion = __VERSION__;
#else
constexpr std::string_view kToolchainVersion = "unknown";
#endif

// The empty string is refused explicitly because all_of is true for an empty range; otherwise
// verbosityCallback would accept "=3" as a level.
bool AllV(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c == 'v'; });
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer with an optional sign, read the way the numeric options
// read theirs.
std::optional<int32_t> DecimalInt(std::string_view s) {
  auto v = flags::ParseInt32(s);
  if (!v) return std::nullopt;
  return *v;
}

// The value of a hidden option: the attached one, else the next argument.
std::expected<std::pair<std::string, std::span<const std::string>>, base::Error> getStringArg(
    std::optional<std::string_view> value, std::span<const std::string> rest) {
  // An attached value wins even when it is empty, and rest is then left alone. Otherwise the next
  // argument is consumed whatever it looks like: for --batchSize 10 db, rest goes from {10, db} to
  // {db}.
  if (value) return std::pair{std::string(*value), rest};
  if (rest.empty()) return std::unexpected(base::NewError("no value specified"));
  return std::pair{rest[0], rest.subspan(1)};
}

std::expected<std::pair<int32_t, std::span<const std::string>>, base::Error> getIntArg(
    std::optional<std::string_view> value, std::span<const std::string> rest) {
  auto text = getStringArg(value, rest);
  if (!text) return std::unexpected(text.error());
  auto v = DecimalInt(text->first);
  if (!v) {
    return std::unexpected(base::Errorf("expected an integer value but got '%v'", text->first));
  }
  return std::pair{*v, text->second};
}

void ApplyWorkerThreads(int32_t n) { worker_threads.store(std::max(n, 1)); }

}  // namespace

int WorkerThreadCount() { return worker_threads.load(); }

// The comparison is exact, so a mechanism written in another case does not match.
// GetAuthenticationDatabase falls back to $external for these three.
bool Auth::RequiresExternalDB() const {
  return Mechanism == "GSSAPI" || Mechanism == "PLAIN" || Mechanism == "ZARVODB-X509";
}

// PLAIN still needs a password, unlike the other two external mechanisms. A password given as an
// empty string counts as missing.
bool Auth::ShouldAskForPassword() const {
  return !Username.empty() && Password.empty() && Mechanism != "ZARVODB-X509" && Mechanism != "GSSAPI";
}

// Fallback for names outside the registered groups, which is why these options do not appear in
// the help. Returns the arguments left after the option and its value, or an error.
std::expected<std::span<const std::string>, base::Error> parseHiddenOption(HiddenOptions& opts, std::string_view name,
                                                                           std::optional<std::string_view> value,
                                                                           std::span<const std::string> rest) {
  if (name == "dbpath" || name == "directoryperdb" || name == "journal") {
    return std::unexpected(
        base::NewError("--dbpath and related flags are not supported in 3.0 tools.\n"
                       "See README.md#removed-options for more information"));
  }
  if (name == "csv") {
    opts.CSVOutputType = true;
    return rest;
  }
  if (name == "tempUsersColl" || name == "tempRolesColl") {
    auto text = getStringArg(value, rest);
    if (!text) return std::unexpected(base::Errorf("couldn't parse flag %s: %v", name, text.error()));
    (name == "tempUsersColl" ? opts.TempUsersColl : opts.TempRolesColl) = text->first;
    return text->second;
  }
  // The value is read before the name is looked at, so an unknown name is
  // reported as unknown whatever follows it.
  auto number = getIntArg(value, rest);
  // Stays null for dialTimeout, which is stored separately below because it refuses negative
  // values; unknown names return before target is used.
  int32_t* target = nullptr;
  if (name == "batchSize") {
    target = &opts.BulkBufferSize;
  } else if (name == "numThreads") {
    target = &opts.MaxProcs;
  } else if (name == "numDecodingWorkers") {
    target = &opts.NumDecodingWorkers;
  } else if (name != "dialTimeout") {
    return std::unexpected(base::Errorf("unknown option %q", name));
  }
  if (!number) {
    return std::unexpected(base::Errorf("error parsing value for %q: %v", name, number.error()));
  }
  if (name == "dialTimeout") {
    if (number->first < 0) return std::unexpected(base::NewError("invalid negative value for --dialTimeout"));
    opts.DialTimeoutSeconds = number->first;
  } else {
    *target = number->first;
  }
  return number->second;
}

// Groups appear in the help in the order they are registered here. A group that cannot be
// registered ends the program, so a caller never receives a partly built object.
std::unique_ptr<ToolOptions> New(std::string_view app_name, std::string_view usage, EnabledOptions enabled,
                                 flags::Syntax syntax) {
  std::unique_ptr<ToolOptions> opts(new ToolOptions());
  // Must exist before the handler below captures its raw pointer; replacing this object later
  // would leave the handler with a dangling one.
  opts->HiddenOptions = std::make_unique<HiddenOptions>();

  std::string command(app_name);
  command.append(" ").append(usage);
  opts->parser_ = std::make_unique<flags::Parser>(std::move(command), syntax);
  opts->parser_->SetUnknownOptionHandler([hidden = opts->HiddenOptions.get()](std::string_view name,
                                                                              std::optional<std::string_view> value,
                                                                              std::span<const std::string> rest) {
    return parseHiddenOption(*hidden, name, value, rest);
  });

  opts->AppName = std::string(app_name);
  opts->VersionStr = VersionStr;
  opts->General = std::make_unique<General>();
  opts->Verbosity = std::make_unique<Verbosity>();
  // Points at the heap object, so it stays valid when the unique_ptr is handed to the caller, but
  // would not follow a copy or move of the ToolOptions itself.
  ToolOptions* self = opts.get();
  opts->Verbosity->SetVerbosity = [self](std::string_view v) { self->verbosityCallback(v); };

  flags::Parser& p = *opts->parser_;
  {
    flags::Group g("general options");
    g.Switch(&opts->General->Help, "help").Description("print usage");
    g.Switch(&opts->General->Version, "version").Description("print the tool version and exit");
    if (auto err = p.AddGroup(std::move(g))) {
      base::Abort(base::Sprintf("couldn't register general options: %v", err));
    }
  }
  {
    flags::Group g("verbosity options");
    // OptionalValue("") makes a bare -v call back with an empty string, which raises the level by
    // one.
    g.Callback(opts->Verbosity->SetVerbosity, "verbose")
        .Short('v')
        .ValueName("<level>")
        .Description(
            "more detailed log output (include multiple times for more verbosity, e.g. -vvvvv, or "
            "specify a numeric value, e.g. --verbose=N)")
        .OptionalValue("");
    g.Switch(&opts->Verbosity->Quiet, "quiet").Description("hide all log output");
    if (auto err = p.AddGroup(std::move(g))) {
      base::Abort(base::Sprintf("couldn't register verbosity options: %v", err));
    }
  }
  // A group that is not enabled keeps a null pointer, so code that reads Connection, Auth or
  // Namespace has to check it first.
  if (enabled.Connection) {
    opts->Connection = std::make_unique<Connection>();
    flags::Group g("connection options");
    g.Text(&opts->Connection->Host, "host")
        .Short('h')
        .ValueName("<hostname>")
        .Description("zarvodb host to connect to (setname/host1,host2 for replica sets)");
    g.Text(&opts->Connection->Port, "port")
        .ValueName("<port>")
        .Description("server port (can also use --host hostname:port)");
    if (auto err = p.AddGroup(std::move(g))) {
      base::Abort(base::Sprintf("couldn't register connection options: %v", err));
    }
    for (const auto& fn : ConnectionOptFunctions) {
      if (auto err = fn(*opts)) {
        base::Abort(base::Sprintf("couldn't register command-line options: %v", err));
      }
    }
  }
  if (enabled.Auth) {
    opts->Auth = std::make_unique<Auth>();
    flags::Group g("authentication options");
    g.Text(&opts->Auth->Username, "username")
        .Short('u')
        .ValueName("<username>")
        .Description("username for authentication");
    g.Text(&opts->Auth->Password, "password")
        .Short('p')
        .ValueName("<password>")
        .Description("password for authentication");
    g.Text(&opts->Auth->Source, "authenticationDatabase")
        .ValueName("<database-name>")
        .Description("database that holds the user's credentials");
    g.Text(&opts->Auth->Mechanism, "authenticationMechanism")
        .ValueName("<mechanism>")
        .Description("authentication mechanism to use");
    if (p.AddGroup(std::move(g))) base::Abort("couldn't register auth options");
  }
  if (enabled.Namespace) {
    opts->Namespace = std::make_unique<Namespace>();
    flags::Group g("namespace options");
    g.Text(&opts->Namespace->DB, "db").Short('d').ValueName("<database-name>").Description("database to use");
    g.Text(&opts->Namespace->Collection, "collection")
        .Short('c')
        .ValueName("<collection-name>")
        .Description("collection to use");
    if (p.AddGroup(std::move(g))) base::Abort("couldn't register namespace options");
  }

  // Below 1 means no count was preset. hardware_concurrency may return 0 when it cannot tell,
  // hence the floor of 1.
  if (opts->HiddenOptions->MaxProcs < 1) {
    opts->HiddenOptions->MaxProcs = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  }
  ApplyWorkerThreads(opts->HiddenOptions->MaxProcs);
  return opts;
}

// Most forms add to the level, so repeated options accumulate: --verbose=2 --verbose=3 gives 5,
// and -vvv gives 2 + 1 = 3. The form with an equals sign after the letters replaces the level and
// discards what came before.
void ToolOptions::verbosityCallback(std::string_view value) {
  common::options::Verbosity& v = *this->Verbosity;
  if (auto n = DecimalInt(value)) {
    // Saturate rather than overflow when many large values are added up.
    int64_t sum = int64_t{v.VLevel} + *n;
    sum = std::clamp<int64_t>(sum, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    v.VLevel = static_cast<int>(sum);
  } else if (AllV(value)) {
    // -vvv arrives as "v" with the value "vv".
    v.VLevel += static_cast<int>(std::min<size_t>(value.size(), 1 << 20)) + 1;
  } else if (size_t eq = value.find('='); eq != std::string_view::npos && AllV(value.substr(0, eq)) &&
                                          value.size() == eq + 2 && IsDigit(value[eq + 1])) {
    // The value is "v=3" here: eq is 1 and the size must be eq + 2 = 3, so exactly one digit is
    // allowed and "v=12" ends in the error below.
    v.VLevel = value[eq + 1] - '0';  // "-vv=3" sets the level
  } else if (!value.empty()) {
    common::log::Log(common::log::VerbosityAlways, "Invalid verbosity value given");
    // _Exit runs no destructors or atexit handlers and need not flush C streams, so pending output
    // is flushed first.
    std::fflush(nullptr);
    std::_Exit(-1);
  } else {
    v.VLevel += 1;
  }
}

// Call this before Parse, or the parser does not know the names and hands them to
// parseHiddenOption. The group is filled by extra itself through Declare.
void ToolOptions::AddOptions(ExtraOptions& extra) {
  flags::Group g(extra.Name() + " options");
  extra.Declare(g);
  if (auto err = parser_->AddGroup(std::move(g))) {
    base::Abort(base::Sprintf("error setting command line options for  %v: %v", extra.Name(), err));
  }
}

std::expected<std::vector<std::string>, base::Error> ToolOptions::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

std::expected<std::vector<std::string>, base::Error> ToolOptions::Parse(std::span<const std::string> args) {
  auto positional = parser_->Parse(args);
  // A thread count given on the command line is honoured like the preset one.
  if (positional && HiddenOptions->MaxProcs >= 1) ApplyWorkerThreads(HiddenOptions->MaxProcs);
  return positional;
}

// A failed write is ignored here; WriteHelpOrVersion is the variant that reports it.
bool ToolOptions::PrintHelp(bool force, base::Writer& out) {
  if (General->Help || force) (void)out.Write(parser_->Help());
  return General->Help;
}

bool ToolOptions::PrintHelp(bool force) {
  bool given = PrintHelp(force, base::Stdout());
  base::IgnoreError(base::Stdout().Flush(), "the help is all the run does; the exit status is the help's");
  return given;
}

std::string VersionText(const ToolOptions& opts) {
  std::string out = base::Sprintf("%v version: %v\n", opts.AppName, opts.VersionStr);
  base::AppendFormat(out, "git version: %v\n", Gitspec);
  base::AppendFormat(out, "toolchain version: %v\n", kToolchainVersion);
  base::AppendFormat(out, "   os: %v\n", kTargetOS);
  base::AppendFormat(out, "   arch: %v\n", kTargetArch);
  base::AppendFormat(out, "   compiler: %v\n", kCompiler);
  for (const auto& [key, value] : ExtraVersionLines) base::AppendFormat(out, "%s: %s\n", key, value);
  return out;
}

bool ToolOptions::PrintVersion(base::Writer& out) {
  if (General->Version) (void)out.Write(VersionText(*this));
  return General->Version;
}

bool ToolOptions::PrintVersion() {
  bool given = PrintVersion(base::Stdout());
  base::IgnoreError(base::Stdout().Flush(), "the version is all the run does; the exit status is the version's");
  return given;
}

// Has three outcomes: nullopt when neither text was asked for, an empty Error when it was written,
// and a filled one when writing failed. Help wins if both flags are set.
std::optional<base::Error> ToolOptions::WriteHelpOrVersion(base::Writer& out) {
  if (!General->Help && !General->Version) return std::nullopt;
  const char* what = General->Help ? "help" : "version";
  base::IoResult r = out.Write(General->Help ? parser_->Help() : VersionText(*this));
  base::Error err = r.err;
  // A File can hold the text in a buffer, so a full disk may show only at the flush. After a
  // failed write the flush is skipped and the first error is kept.
  if (auto* f = dynamic_cast<base::File*>(&out); f && !err) err = f->Flush();
  if (err) return base::Errorf("cannot write the %v: %v", what, err);
  return base::Error();
}

// The first match decides, and groups that are not enabled are skipped. With GSSAPI, -d sales and
// no explicit source the answer is $external, not sales; with nothing to go on it is empty.
std::string ToolOptions::GetAuthenticationDatabase() const {
  if (Auth && !Auth->Source.empty()) return Auth->Source;
  if (Auth && Auth->RequiresExternalDB()) return "$external";
  if (Namespace && !Namespace->DB.empty()) return Namespace->DB;
  return {};
}

}  // namespace common::options
