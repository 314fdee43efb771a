/*
 * Tests the shared options by parsing argument vectors and comparing the complete resulting state,
 * so a field that changes unexpectedly fails a case as surely as one that does not change.
 * RestoreSet and DumpSet bundle a ToolOptions with a tool's two groups and flatten every compared
 * field into a string map. RunCases takes the matching defaults, applies the changes a case lists
 * and expects the two maps to be equal. The remaining tests drive help, version, verbosity,
 * registration and authentication directly. The version texts, the connection hooks and the worker
 * thread count are process-wide, so a test that changes them restores them or leaves the next New
 * to reset them.
 */
#include "common/options/options.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/format.h"
#include "zarvodump/options.h"
#include "zarvorestore/options.h"

// g++ 12 warns about members left out of designated initializers, which is
// how the case table leaves fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace common::options {
namespace {

// The tools' own groups: the shared options are tested in complete sets.
using DumpOutput = zarvodump::OutputOptions;
using DumpQuery = zarvodump::InputOptions;
using RestoreInput = zarvorestore::InputOptions;
using RestoreOutput = zarvorestore::OutputOptions;

const std::string_view kRestoreUsage = zarvorestore::kUsage;
const std::string_view kDumpUsage = zarvodump::kUsage;
// The three optional groups must be on for SharedState, which reads through the Connection, Auth
// and Namespace pointers; each is null when its group is off.
constexpr EnabledOptions kAll = {.Auth = true, .Connection = true, .Namespace = true};

using State = std::map<std::string, std::string>;

// The standard lets hardware_concurrency return 0 when the count is unknown, so the floor of 1
// gives the thread count expected of New on such a machine too.
std::string Hardware() { return std::to_string(std::max(1u, std::thread::hardware_concurrency())); }

// The shared options as one map of printable values.
State SharedState(const ToolOptions& o) {
  // HiddenOptions has no switch in EnabledOptions, so this dereference needs no particular flag,
  // unlike the optional groups below.
  const HiddenOptions& h = *o.HiddenOptions;
  return {
      {"help", base::Sprintf("%v", o.General->Help)},
      {"version", base::Sprintf("%v", o.General->Version)},
      {"v", std::to_string(o.Verbosity->VLevel)},
      {"quiet", base::Sprintf("%v", o.Verbosity->Quiet)},
      {"host", o.Connection->Host},
      {"port", o.Connection->Port},
      {"user", o.Auth->Username},
      {"password", o.Auth->Password},
      {"authDB", o.Auth->Source},
      {"mechanism", o.Auth->Mechanism},
      {"db", o.Namespace->DB},
      {"collection", o.Namespace->Collection},
      {"maxProcs", std::to_string(h.MaxProcs)},
      {"batch", std::to_string(h.BulkBufferSize)},
      {"decoders", std::to_string(h.NumDecodingWorkers)},
      {"csv", base::Sprintf("%v", h.CSVOutputType)},
      {"tempUsers", base::Sprintf("%v", h.TempUsersColl)},
      {"tempRoles", base::Sprintf("%v", h.TempRolesColl)},
      {"dial", base::Sprintf("%v", h.DialTimeoutSeconds)},
  };
}

// What every shared field holds when the command line names none of them.
State SharedDefaults() {
  // The keys must match those of SharedState exactly, because whole maps are compared: a field
  // added there needs its default here. An empty optional prints as "<nil>", while the dial
  // timeout starts with a value and prints as "3". The maxProcs entry is computed, since it
  // depends on the machine.
  return {{"help", "false"},
          {"version", "false"},
          {"v", "0"},
          {"quiet", "false"},
          {"host", ""},
          {"port", ""},
          {"user", ""},
          {"password", ""},
          {"authDB", ""},
          {"mechanism", ""},
          {"db", ""},
          {"collection", ""},
          {"maxProcs", Hardware()},
          {"batch", "1000"},
          {"decoders", "0"},
          {"csv", "false"},
          {"tempUsers", "<nil>"},
          {"tempRoles", "<nil>"},
          {"dial", "3"}};
}

// A tool's whole option set: the shared groups and its own two.
struct RestoreSet {
  // The two groups are declared before opts, so they are built first and destroyed last. The
  // parser writes into their fields, which therefore have to outlive the ToolOptions.
  RestoreInput in;
  RestoreOutput out;
  std::unique_ptr<ToolOptions> opts;
  // The Windows syntax unless asked: the tables below are written in it.
  explicit RestoreSet(flags::Syntax syntax = flags::Syntax::kWindows)
      : opts(New("zarvorestore", kRestoreUsage, kAll, syntax)) {
    // Both groups have to be registered before Parse; until then their option names are undeclared
    // and would go to the hidden-option hook.
    opts->AddOptions(in);
    opts->AddOptions(out);
  }
  State Get() const {
    State s = SharedState(*opts);
    // Map insert keeps an existing entry, so a tool key that repeated a shared one would be
    // dropped without notice. The keys here must differ from those of SharedState.
    s.insert({{"objcheck", base::Sprintf("%v", in.Objcheck)},
              {"oplogReplay", base::Sprintf("%v", in.OplogReplay)},
              {"oplogLimit", in.OplogLimit},
              {"archive", in.Archive},
              {"restoreUsers", base::Sprintf("%v", in.RestoreDBUsersAndRoles)},
              {"dir", in.Directory},
              {"gzip", base::Sprintf("%v", in.Gzip)},
              {"drop", base::Sprintf("%v", out.Drop)},
              {"writeConcern", out.WriteConcern},
              {"noIndex", base::Sprintf("%v", out.NoIndexRestore)},
              {"noOptions", base::Sprintf("%v", out.NoOptionsRestore)},
              {"keepIndexVersion", base::Sprintf("%v", out.KeepIndexVersion)},
              {"keepOrder", base::Sprintf("%v", out.MaintainInsertionOrder)},
              {"j", std::to_string(out.NumParallelCollections)},
              {"workers", std::to_string(out.NumInsertionWorkers)},
              {"stopOnError", base::Sprintf("%v", out.StopOnError)},
              {"bypass", base::Sprintf("%v", out.BypassDocumentValidation)}});
    return s;
  }
  static State Defaults() {
    State s = SharedDefaults();
    // These mirror the keys of Get. Three of the defaults are neither empty nor false: write
    // concern "majority", 4 parallel collections and 1 insertion worker per collection.
    s.insert({{"objcheck", "false"},
              {"oplogReplay", "false"},
              {"oplogLimit", ""},
              {"archive", ""},
              {"restoreUsers", "false"},
              {"dir", ""},
              {"gzip", "false"},
              {"drop", "false"},
              {"writeConcern", "majority"},
              {"noIndex", "false"},
              {"noOptions", "false"},
              {"keepIndexVersion", "false"},
              {"keepOrder", "false"},
              {"j", "4"},
              {"workers", "1"},
              {"stopOnError", "false"},
              {"bypass", "false"}});
    return s;
  }
};

// The dump counterpart of RestoreSet, with the same rule on member order: in and out come before
// opts because opts points into them.
struct DumpSet {
  DumpQuery in;
  DumpOutput out;
  std::unique_ptr<ToolOptions> opts;
  explicit DumpSet(flags::Syntax syntax = flags::Syntax::kWindows) : opts(New("zarvodump", kDumpUsage, kAll, syntax)) {
    opts->AddOptions(in);
    opts->AddOptions(out);
  }
  State Get() const {
    State s = SharedState(*opts);
    // The two repeatable options are vectors, printed with %q so that the boundaries between
    // elements show: values a and b give ["a" "b"], and an empty list gives [].
    s.insert({{"query", in.Query},
              {"queryFile", in.QueryFile},
              {"readPreference", in.ReadPreference},
              {"tableScan", base::Sprintf("%v", in.TableScan)},
              {"out", out.Out},
              {"gzip", base::Sprintf("%v", out.Gzip)},
              {"repair", base::Sprintf("%v", out.Repair)},
              {"oplog", base::Sprintf("%v", out.Oplog)},
              {"archive", out.Archive},
              {"dumpUsers", base::Sprintf("%v", out.DumpDBUsersAndRoles)},
              {"exclude", base::Sprintf("%q", out.ExcludedCollections)},
              {"excludePrefix", base::Sprintf("%q", out.ExcludedCollectionPrefixes)},
              {"j", std::to_string(out.NumParallelCollections)}});
    return s;
  }
  static State Defaults() {
    State s = SharedDefaults();
    s.insert({{"query", ""},
              {"queryFile", ""},
              {"readPreference", ""},
              {"tableScan", "false"},
              {"out", ""},
              {"gzip", "false"},
              {"repair", "false"},
              {"oplog", "false"},
              {"archive", ""},
              {"dumpUsers", "false"},
              {"exclude", "[]"},
              {"excludePrefix", "[]"},
              {"j", "4"}});
    return s;
  }
};

enum class Tool { kRestore, kDump };

// The tables fill this by position, so the order of the fields matters. Trailing fields may be
// left out, but a dump case has to spell out an empty positional list and an empty error to reach
// the last field.
struct Case {
  std::vector<std::string> args;
  State changed;  // fields that differ from the defaults
  std::vector<std::string> positional;
  std::string error;  // when set, the parse fails with exactly this
  Tool tool = Tool::kRestore;
};

// Each case gets a newly built set, so no value carries over from one command line to the next.
// The assertions that stop a test return from this function, which skips the rest of the table.
void RunCases(const std::vector<Case>& cases, flags::Syntax syntax) {
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("args %q", c.args));
    std::expected<std::vector<std::string>, base::Error> got;
    State state, want;
    // The set lives only inside its branch. The result and the state are copied out as plain
    // values, so they stay valid for the checks after the set is gone.
    if (c.tool == Tool::kRestore) {
      RestoreSet set(syntax);
      got = set.opts->Parse(c.args);
      state = set.Get();
      want = RestoreSet::Defaults();
    } else {
      DumpSet set(syntax);
      got = set.opts->Parse(c.args);
      state = set.Get();
      want = DumpSet::Defaults();
    }
    // An error case checks the exact message and stops there. The state is ignored, because
    // options placed before the bad one may already have been stored.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.positional);
    for (const auto& [k, v] : c.changed) {
      // Indexing a map with a missing key would create it, so a misspelt field name is caught here
      // and reported by name rather than as a puzzling difference between two maps.
      ASSERT_TRUE(want.contains(k)) << k;
      want[k] = v;
    }
    EXPECT_EQ(state, want);
  }
}

// The one message expected for the removed storage options, whichever of --dbpath,
// --directoryperdb or --journal is given and whether or not a value follows.
const char kDbpath[] =
    "--dbpath and related flags are not supported in 3.0 tools.\n"
    "See README.md#removed-options for more information";

// The Windows syntax: "-", "--" and "/" options.
TEST(OptionsParseTest, ArgumentVectors) {
  // A letter after -v becomes its attached value: "-vv=3" hands over "v=3", which sets the level,
  // so "-v", "-vv=3" ends at 3 and not 4. A plain number adds, so 2 and then -3 give -1. In the
  // same way "-csv" is -c with the value "sv". A slash option takes its value after a colon and a
  // dashed one after an equals sign; mixed up, as in "/host=a", the whole text is the name.
  // Declared options refuse a following option as their value, whereas hidden ones take it, so
  // --tempUsersColl stores "--drop".
  const std::vector<Case> cases = {
      {{}, {}},
      // Verbosity: counted, added, or set by "v...=N".
      {{"-v"}, {{"v", "1"}}},
      {{"-vv"}, {{"v", "2"}}},
      {{"-vvv"}, {{"v", "3"}}},
      {{"-v", "-v"}, {{"v", "2"}}},
      {{"--verbose"}, {{"v", "1"}}},
      {{"--verbose=3"}, {{"v", "3"}}},
      {{"-v=3"}, {{"v", "3"}}},
      {{"/v:2"}, {{"v", "2"}}},
      {{"/verbose:2", "-v"}, {{"v", "3"}}},
      {{"-v", "-vv=3"}, {{"v", "3"}}},
      {{"-vvv", "-vv=2"}, {{"v", "2"}}},
      {{"-vv=3", "-v"}, {{"v", "4"}}},
      {{"--verbose=+2"}, {{"v", "2"}}},
      {{"--verbose=-4"}, {{"v", "-4"}}},
      {{"--verbose=2", "--verbose=-3"}, {{"v", "-1"}}},
      {{R"(--verbose="2")"}, {{"v", "2"}}},
      {{"--verbose", "3"}, {{"v", "1"}}, {"3"}},
      {{"--quiet", "-v"}, {{"quiet", "true"}, {"v", "1"}}},
      // Values in every syntax.
      {{"-h", "a", "--port=1", "-u=me", "/p:pw", "--authenticationDatabase", "admin", "/authenticationMechanism:PLAIN",
        "-dtest", "-c", "coll"},
       {{"host", "a"},
        {"port", "1"},
        {"user", "me"},
        {"password", "pw"},
        {"authDB", "admin"},
        {"mechanism", "PLAIN"},
        {"db", "test"},
        {"collection", "coll"}}},
      {{"/host:rs/a:1,b:2", "/h:c"}, {{"host", "c"}}},
      {{"-h", "-"}, {{"host", "-"}}},
      {{"--host="}, {}},
      {{"-csv"}, {{"collection", "sv"}}},
      {{R"(-p"a \"b\"")"}, {{"password", R"(a "b")"}}},
      // Parser errors, options named in the Windows form.
      {{"-h"}, {}, {}, "expected argument for flag `/h, /host'"},
      {{"--port"}, {}, {}, "expected argument for flag `/port'"},
      {{"--host", "--port", "1"}, {}, {}, "expected argument for flag `/h, /host', but got option `--port'"},
      {{"--dir", "/data/dump"}, {}, {}, "expected argument for flag `/dir', but got option `/data/dump'"},
      {{"--quiet=x"}, {}, {}, "bool flag `/quiet' cannot have an argument"},
      {{"/help:yes"}, {}, {}, "bool flag `/help' cannot have an argument"},
      {{"-j", "abc"},
       {},
       {},
       "invalid argument for flag `/j, /numParallelCollections' (expected int): parsing \"abc\": invalid syntax"},
      {{"--numInsertionWorkersPerCollection=9999999999"},
       {},
       {},
       "invalid argument for flag `/numInsertionWorkersPerCollection' (expected int): parsing "
       "\"9999999999\": value out of range"},
      {{R"(--host="\"abc)"}, {}, {}, "invalid argument for flag `/h, /host' (expected string): invalid syntax"},
      // Numbers, negative ones included.
      {{"-j8"}, {{"j", "8"}}},
      {{"-j", "-3"}, {{"j", "-3"}}},
      {{"-j0"}, {{"j", "0"}}},
      {{"--numInsertionWorkersPerCollection", "-1"}, {{"workers", "-1"}}},
      // Optional values are taken only when attached.
      {{"--archive"}, {{"archive", "-"}}},
      {{"--archive", "x"}, {{"archive", "-"}}, {"x"}},
      {{"--archive=x"}, {{"archive", "x"}}},
      {{"/archive:x"}, {{"archive", "x"}}},
      {{"--writeConcern", "{w: 3, j: true}"}, {{"writeConcern", "{w: 3, j: true}"}}},
      // Positional arguments anywhere; "-" and "--" are positional.
      {{"a", "--drop", "-", "--", "b"}, {{"drop", "true"}}, {"a", "-", "--", "b"}},
      {{"--help", "x", "y"}, {{"help", "true"}}, {"x", "y"}},
      {{"--help", "--version"}, {{"help", "true"}, {"version", "true"}}},
      // Hidden options.
      {{"--numThreads", "4"}, {{"maxProcs", "4"}}},
      {{"--numThreads=4"}, {{"maxProcs", "4"}}},
      {{"/numThreads:4", "x"}, {{"maxProcs", "4"}}, {"x"}},
      {{"--batchSize", "10", "--numDecodingWorkers=2"}, {{"batch", "10"}, {"decoders", "2"}}},
      {{"--batchSize=abc"}, {}, {}, R"(error parsing value for "batchSize": expected an integer value but got 'abc')"},
      {{"--batchSize", "--drop"},
       {},
       {},
       R"(error parsing value for "batchSize": expected an integer value but got '--drop')"},
      {{"--batchSize"}, {}, {}, R"(error parsing value for "batchSize": no value specified)"},
      {{"--numThreads="}, {}, {}, R"(error parsing value for "numThreads": expected an integer value but got '')"},
      {{"--dialTimeout=-1"}, {}, {}, "invalid negative value for --dialTimeout"},
      {{"--dialTimeout=0"}, {{"dial", "0"}}},
      {{"/dialTimeout:7"}, {{"dial", "7"}}},
      {{"--tempUsersColl"}, {}, {}, "couldn't parse flag tempUsersColl: no value specified"},
      {{"--tempRolesColl"}, {}, {}, "couldn't parse flag tempRolesColl: no value specified"},
      {{"--tempUsersColl", "--drop", "--tempRolesColl=r"}, {{"tempUsers", "--drop"}, {"tempRoles", "r"}}},
      {{"--csv", "dump"}, {{"csv", "true"}}, {"dump"}},
      {{"--csv=no"}, {{"csv", "true"}}},
      {{"--dbpath", "/data"}, {}, {}, kDbpath},
      {{"--directoryperdb"}, {}, {}, kDbpath},
      {{"/journal"}, {}, {}, kDbpath},
      {{"--foo"}, {}, {}, R"(unknown option "foo")"},
      {{"--foo=abc"}, {}, {}, R"(unknown option "foo")"},
      {{"-x"}, {}, {}, R"(unknown option "x")"},
      {{"/data/dump"}, {}, {}, R"(unknown option "data/dump")"},
      {{"--Host=a"}, {}, {}, R"(unknown option "Host")"},
      {{"--host:a"}, {}, {}, R"(unknown option "host:a")"},
      {{"/host=a"}, {}, {}, R"(unknown option "host=a")"},
      // The dump tool's set.
      {{"-q", "{x:1}", "--queryFile=f", "--readPreference", "nearest", "--forceTableScan"},
       {{"query", "{x:1}"}, {"queryFile", "f"}, {"readPreference", "nearest"}, {"tableScan", "true"}},
       {},
       "",
       Tool::kDump},
      {{"--excludeCollection=a", "--excludeCollection", "b", "--excludeCollectionsWithPrefix", "p"},
       {{"exclude", R"(["a" "b"])"}, {"excludePrefix", R"(["p"])"}},
       {},
       "",
       Tool::kDump},
      {{"-o", "-", "--gzip", "--repair", "--oplog", "--dumpDbUsersAndRoles", "-j", "-2"},
       {{"out", "-"}, {"gzip", "true"}, {"repair", "true"}, {"oplog", "true"}, {"dumpUsers", "true"}, {"j", "-2"}},
       {},
       "",
       Tool::kDump},
      {{"--archive", "stray"}, {{"archive", "-"}}, {"stray"}, "", Tool::kDump},
      {{"-q"}, {}, {}, "expected argument for flag `/q, /query'", Tool::kDump},
  };
  // The syntax is passed explicitly so that this table gives the same results on each platform.
  RunCases(cases, flags::Syntax::kWindows);
}

// The POSIX syntax: only "-" and "--" start options, so absolute paths are
// arguments and values, and messages name options as "-h, --host".
TEST(OptionsParseTest, ArgumentVectorsInThePosixSyntax) {
  // With the slash no longer special, "/v:2" and "/journal" come back as positional arguments and
  // leave the state at its defaults. Verbosity adds up as before: "-vv" gives 2 and "--verbose=3"
  // adds 3, for a level of 5.
  const std::vector<Case> cases = {
      {{"/data/dump"}, {}, {"/data/dump"}},
      {{"-v", "/home/me/dump", "--drop"}, {{"v", "1"}, {"drop", "true"}}, {"/home/me/dump"}},
      {{"--dir", "/data/dump"}, {{"dir", "/data/dump"}}},
      {{"-h", "/tmp/socket", "--port=1"}, {{"host", "/tmp/socket"}, {"port", "1"}}},
      {{"/v:2", "/numThreads:4", "/journal"}, {}, {"/v:2", "/numThreads:4", "/journal"}},
      {{"--dbpath", "/data"}, {}, {}, kDbpath},
      {{"-vv", "--verbose=3", "--numThreads=4"}, {{"v", "5"}, {"maxProcs", "4"}}},
      {{"-h"}, {}, {}, "expected argument for flag `-h, --host'"},
      {{"--port"}, {}, {}, "expected argument for flag `--port'"},
      {{"--host", "--port", "1"}, {}, {}, "expected argument for flag `-h, --host', but got option `--port'"},
      {{"--quiet=x"}, {}, {}, "bool flag `--quiet' cannot have an argument"},
      {{"-j", "abc"},
       {},
       {},
       "invalid argument for flag `-j, --numParallelCollections' (expected int): parsing \"abc\": invalid syntax"},
      {{"--foo"}, {}, {}, R"(unknown option "foo")"},
      {{"-q"}, {}, {}, "expected argument for flag `-q, --query'", Tool::kDump},
      {{"-o", "/out/dir", "--archive=/a/file"}, {{"out", "/out/dir"}, {"archive", "/a/file"}}, {}, "", Tool::kDump},
  };
  RunCases(cases, flags::Syntax::kPosix);
}

TEST(OptionsParseTest, ThePlatformSyntaxByDefault) {
  auto opts = New("tool", "<options>", {});
  EXPECT_EQ(opts->Parser().OptionSyntax(), flags::NativeSyntax());
}

// An invalid verbosity value ends the process at once with status -1, during
// parsing, before --help or --quiet can take effect. A parent sees -1 as 255
// on POSIX systems, and whole on Windows.
#ifdef _WIN32
constexpr int kExitMinusOne = -1;
#else
// The parent sees just the low eight bits of an exit status, and -1 has all eight set, which reads
// as 255.
constexpr int kExitMinusOne = 255;
#endif

// The thread-safe style runs the death test in a freshly started process, so threads of the parent
// cannot disturb it. The bad values include "V" from "-vV", "erbose" from "-verbose" with one
// dash, "v=10", although "v=3" is accepted, and 3000000000, which does not fit a 32-bit int.
TEST(OptionsVerbosityDeathTest, InvalidValueEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::vector<std::string>> cases = {
      {"--verbose=x"},
      {"-vV"},
      {"-vv=10"},
      {"-vx"},
      {"-verbose"},
      {"--verbose=3000000000"},
      {"--quiet", "--help", "--verbose=x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(base::Sprintf("args %q", args));
    // The block runs in a child process. Its exit with 0 is there to make the test fail if Parse
    // returns, since 0 is not the expected status. The pattern may match anywhere in the error
    // output, so whatever precedes the tab does not matter.
    EXPECT_EXIT(
        {
          RestoreSet set;
          base::IgnoreError(set.opts->Parse(args), "the bad verbosity ends the process inside Parse");
          std::exit(0);
        },
        ::testing::ExitedWithCode(kExitMinusOne), "\tInvalid verbosity value given\n");
  }
}

// The verbosity group is what the logger reads.
TEST(OptionsVerbosityTest, DrivesTheLogger) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the levels 0..3 whose lines are written
  };
  // A line is written when its level is at most the verbosity: "-vv" gives 2 and lets 0, 1 and 2
  // through. A level of -4 silences even level 0, and --quiet wins over any number of v's.
  const std::vector<Case> cases = {
      {{}, "0"}, {{"-vv"}, "012"}, {{"--verbose=3"}, "0123"}, {{"--quiet", "-vvv"}, ""}, {{"--verbose=-4"}, ""},
  };
  for (const auto& c : cases) {
    RestoreSet set;
    ASSERT_TRUE(set.opts->Parse(c.args));
    base::StringWriter sink;
    // The logger is given a bare pointer to the group that the set owns. The set and the sink are
    // declared earlier, so both outlive the logger.
    common::log::ToolLogger logger(set.opts->Verbosity.get());
    logger.SetWriter(&sink);
    // An empty date leaves just the tab in front of each message, which makes the output
    // predictable: level 2 is written as "\t2\n".
    logger.SetDateFormat([](const platform::LocalTime&) { return std::string(); });
    for (int level = 0; level <= 3; ++level) logger.Logf(level, "%d", level);
    EXPECT_EQ(sink.str(), [&] {
      std::string lines;
      for (char l : c.want) lines += std::string("\t") + l + "\n";
      return lines;
    }()) << base::Sprintf("%q", c.args);
  }
}

// The return value and the output are separate: a forced call without --help writes the text yet
// returns false, because the result reports what the user asked for.
TEST(OptionsTest, PrintHelpWritesOnlyWhenAskedOrForced) {
  struct Case {
    std::vector<std::string> args;
    bool force;
    bool returned;
    bool written;
  };
  for (const Case& c : std::vector<Case>{{{}, false, false, false},
                                         {{}, true, false, true},
                                         {{"--help"}, false, true, true},
                                         {{"/help"}, true, true, true}}) {
    RestoreSet set;
    ASSERT_TRUE(set.opts->Parse(c.args));
    base::StringWriter out;
    EXPECT_EQ(set.opts->PrintHelp(c.force, out), c.returned);
    EXPECT_EQ(out.str().empty(), !c.written);
    if (c.written) {
      EXPECT_TRUE(out.str().starts_with("Usage:\n  zarvorestore <options>"));
    }
  }
}

TEST(OptionsTest, HelpAndVersionTogetherWriteOnlyTheHelp) {
  RestoreSet set;
  // The version flag comes first on the command line to show that the order of the arguments does
  // not decide which text wins.
  ASSERT_TRUE(set.opts->Parse(std::vector<std::string>{"--version", "--help"}));
  base::StringWriter out;
  // The order every entry point follows: help first, and either one ends it.
  bool done = set.opts->PrintHelp(false, out) || set.opts->PrintVersion(out);
  // PrintHelp returned true, so the || never reached PrintVersion, and the output has to equal the
  // parser's help with nothing after it.
  EXPECT_TRUE(done);
  EXPECT_EQ(out.str(), set.opts->Parser().Help());
}

TEST(OptionsTest, VersionLines) {
  // Both texts are process-wide, and another test expects their built-in values, so they are saved
  // here and put back at the end.
  const std::string saved_version = VersionStr, saved_git = Gitspec;
  VersionStr = "1.2.3";
  Gitspec = "abc123";
  // The set has to be built after the assignment above and before the next one: New copies the
  // version text, and the first output line must show 1.2.3.
  DumpSet set;
  VersionStr = "changed later";  // the tool keeps the text it was built with
  // Unlike the version text, these lines are set after the options were built and still appear, so
  // they are read when the version is printed.
  ExtraVersionLines = {{"key", "value"}};

  base::StringWriter out;
  // Nothing has been parsed yet, so the version flag is still false and the call must leave the
  // writer empty.
  EXPECT_FALSE(set.opts->PrintVersion(out));
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(set.opts->Parse(std::vector<std::string>{"--version"}));
  EXPECT_TRUE(set.opts->PrintVersion(out));

  std::vector<std::string> lines;
  // Splits the output at each newline. Text after the last newline is not collected, so a final
  // line without one would make the count fall short.
  for (size_t at = 0, end; (end = out.str().find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(out.str().substr(at, end - at));
  }
  // Three version lines, then os, arch and compiler, then one extra line make seven. The check
  // stops the test on a mismatch, which keeps the indexing below in range.
  ASSERT_EQ(lines.size(), 7u) << out.str();
  EXPECT_EQ(lines[0], "zarvodump version: 1.2.3");
  EXPECT_EQ(lines[1], "git version: abc123");
  // The macro expands in this test's own compilation, so the test and the options code must be
  // built with the same compiler to agree.
  EXPECT_EQ(lines[2], std::string("toolchain version: ") + __VERSION__);
  // What the program was built for, not where the build ran.
#if defined(_WIN32) && defined(__i386__)
  EXPECT_EQ(lines[3], "   os: windows");
  EXPECT_EQ(lines[4], "   arch: 386");
#elif defined(_WIN32) && defined(__x86_64__)
  EXPECT_EQ(lines[3], "   os: windows");
  EXPECT_EQ(lines[4], "   arch: amd64");
#elif defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(lines[3], "   os: linux");
  EXPECT_EQ(lines[4], "   arch: amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(lines[3], "   os: linux");
  EXPECT_EQ(lines[4], "   arch: arm64");
#endif
  // The prefix is 13 characters long with its three leading spaces and the one after the colon, so
  // a greater length means that a compiler name follows.
  EXPECT_TRUE(lines[5].starts_with("   compiler: ") && lines[5].size() > 13) << lines[5];
  EXPECT_EQ(lines[6], "key: value");
  EXPECT_TRUE(out.str().ends_with("\n"));

  VersionStr = saved_version;
  Gitspec = saved_git;
  ExtraVersionLines.clear();
}

// No arguments are parsed here, so these are the values New itself leaves. The two placeholder
// texts hold when the build supplies neither a version nor a revision.
TEST(OptionsTest, DefaultsOfANewToolOptions) {
  auto opts = New("zarvorestore", kRestoreUsage, kAll);
  EXPECT_EQ(opts->AppName, "zarvorestore");
  EXPECT_EQ(opts->VersionStr, "built-without-version-string");
  EXPECT_EQ(Gitspec, "built-without-git-spec");
  // The maxProcs entry shows that New fills in the processor count, since the field's own initial
  // value is 0.
  EXPECT_EQ(SharedState(*opts), SharedDefaults());
  EXPECT_EQ(std::to_string(WorkerThreadCount()), Hardware());
  EXPECT_FALSE(opts->Direct);
  EXPECT_EQ(opts->ReplicaSetName, "");
}

TEST(OptionsTest, NumThreadsSetsTheWorkerThreadCount) {
  RestoreSet set;
  ASSERT_TRUE(set.opts->Parse(std::vector<std::string>{"--numThreads=3"}));
  // Parsing the hidden option changes the process-wide count as well as the field in
  // HiddenOptions, so it is in force as soon as Parse returns.
  EXPECT_EQ(WorkerThreadCount(), 3);
  RestoreSet again;  // a new set starts from the processor count again
  EXPECT_EQ(std::to_string(WorkerThreadCount()), Hardware());
}

TEST(OptionsTest, OptionalGroupsOnlyWhenEnabled) {
  auto opts = New("tool", "<options>", {}, flags::Syntax::kWindows);
  EXPECT_EQ(opts->Connection, nullptr);
  EXPECT_EQ(opts->Auth, nullptr);
  EXPECT_EQ(opts->Namespace, nullptr);
  auto got = opts->Parse(std::vector<std::string>{"--host=a"});
  ASSERT_FALSE(got);
  // With the connection group off, "host" is undeclared and ends up in the hidden-option hook,
  // which knows no such name and reports it without the value.
  EXPECT_EQ(got.error().Text(), R"(unknown option "host")");
  // Neither the authentication nor the namespace group exists here, so this also covers the lookup
  // with both pointers null.
  EXPECT_EQ(opts->GetAuthenticationDatabase(), "");

  auto ns_only = New("tool", "<options>", {.Namespace = true}, flags::Syntax::kWindows);
  ASSERT_TRUE(ns_only->Parse(std::vector<std::string>{"-d", "x"}));
  EXPECT_EQ(ns_only->GetAuthenticationDatabase(), "x");
  // The exact text pins the layout: just the enabled groups appear, options without a short name
  // are indented to line up, and long descriptions wrap under their own column. The examples
  // inside the description keep their dashes even in the Windows syntax.
  EXPECT_EQ(ns_only->Parser().Help(),
            "Usage:\n"
            "  tool <options>\n"
            "\n"
            "general options:\n"
            "      /help                             print usage\n"
            "      /version                          print the tool version and exit\n"
            "\n"
            "verbosity options:\n"
            "  /v, /verbose:<level>                  more detailed log output (include\n"
            "                                        multiple times for more verbosity, e.g.\n"
            "                                        -vvvvv, or specify a numeric value,\n"
            "                                        e.g. --verbose=N)\n"
            "      /quiet                            hide all log output\n"
            "\n"
            "namespace options:\n"
            "  /d, /db:<database-name>               database to use\n"
            "  /c, /collection:<collection-name>     collection to use\n");
}

TEST(OptionsTest, ConnectionOptFunctionsRunAfterTheConnectionGroup) {
  // The hook runs inside New. At that moment a null Auth proves the order, because kAll enables
  // that group and New creates it later.
  ConnectionOptFunctions = {[&](ToolOptions& o) {
    // The connection group is there already; the authentication one is not.
    EXPECT_NE(o.Connection, nullptr);
    EXPECT_EQ(o.Auth, nullptr);
    return base::Error();
  }};
  auto opts = New("tool", "<options>", kAll);
  // The list is process-wide, so without this each later New would run the hook again.
  ConnectionOptFunctions.clear();
  ASSERT_TRUE(opts->Parse(std::vector<std::string>{"--host=h"}));
}

TEST(OptionsDeathTest, RegistrationFailuresAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Clash : ExtraOptions {
    // The connection group already declares "host", so this second declaration is the clash that
    // AddOptions must refuse.
    std::string host;
    std::string Name() const override { return "clash"; }
    void Declare(flags::Group& g) override { g.Text(&host, "host"); }
  };
  EXPECT_EXIT(
      {
        Clash clash;
        auto opts = New("tool", "<options>", kAll);
        opts->AddOptions(clash);
        std::exit(0);
      },
      ::testing::ExitedWithCode(2),
      R"(error setting command line options for  clash: option name "host" is declared twice)");
  // The hook is installed inside the child process, so the parent's list stays as it was and needs
  // no clearing. An error from a hook ends New with status 2, the same status as a clash of names.
  EXPECT_EXIT(
      {
        ConnectionOptFunctions = {[](ToolOptions&) { return base::NewError("boom"); }};
        auto opts = New("tool", "<options>", kAll);
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "couldn't register command-line options: boom");
}

TEST(OptionsAuthTest, MechanismRules) {
  struct Case {
    Auth auth;
    bool external;
    bool ask;
  };
  // The two rules are independent: PLAIN users are external and still need a password, while
  // GSSAPI and ZARVODB-X509 users are external and are not asked for one. An empty mechanism asks.
  // Names are compared with case, so "gssapi" counts as an ordinary mechanism that takes a
  // password.
  const std::vector<Case> cases = {
      {{}, false, false},
      {{.Username = "u"}, false, true},
      {{.Username = "u", .Password = "p"}, false, false},
      {{.Username = "u", .Mechanism = "SCRAM-SHA-1"}, false, true},
      {{.Username = "u", .Mechanism = "PLAIN"}, true, true},
      {{.Username = "u", .Mechanism = "GSSAPI"}, true, false},
      {{.Username = "u", .Mechanism = "ZARVODB-X509"}, true, false},
      {{.Username = "u", .Mechanism = "gssapi"}, false, true},
      {{.Username = "u", .Mechanism = "plain"}, false, true},
      {{.Mechanism = "GSSAPI"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("user %q password %q mechanism %q", c.auth.Username, c.auth.Password, c.auth.Mechanism));
    EXPECT_EQ(c.auth.RequiresExternalDB(), c.external);
    EXPECT_EQ(c.auth.ShouldAskForPassword(), c.ask);
  }
}

TEST(OptionsAuthTest, AuthenticationDatabase) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The cases follow the order of precedence. An explicit source beats both PLAIN and --db, an
  // external mechanism beats --db, and --db is used when neither applies. The lowercase mechanism
  // name does not match, so that case falls through to "db".
  const std::vector<Case> cases = {
      {{}, ""},
      {{"-d", "db"}, "db"},
      {{"--authenticationDatabase=src", "-d", "db", "--authenticationMechanism=PLAIN"}, "src"},
      {{"--authenticationMechanism=PLAIN", "-d", "db"}, "$external"},
      {{"--authenticationMechanism=GSSAPI"}, "$external"},
      {{"--authenticationMechanism=ZARVODB-X509", "-d", "db"}, "$external"},
      {{"--authenticationMechanism=zarvodb-x509", "-d", "db"}, "db"},
      {{"--authenticationMechanism=SCRAM-SHA-1"}, ""},
  };
  for (const auto& c : cases) {
    RestoreSet set;
    ASSERT_TRUE(set.opts->Parse(c.args));
    EXPECT_EQ(set.opts->GetAuthenticationDatabase(), c.want) << base::Sprintf("%q", c.args);
  }
}

}  // namespace
}  // namespace common::options
