// zarvodump: exports the content of a running server into a dump directory,
// an archive, or (one collection) standard output.
#include "base/error.h"
#include "base/format.h"
#include "base/out_of_memory.h"
#include "common/db/session_provider.h"
#include "common/log/log.h"
#include "common/options/options.h"
#include "common/util/util.h"
#include "platform/args/args.h"
#include "platform/console/console.h"
#include "platform/signals/signals.h"
#include "platform/stdstreams/stdstreams.h"
#include "zarvodump/dump.h"
#include "zarvodump/options.h"
#include "zarvodump/settings.h"

namespace {

using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using platform::signals::ExitNow;

[[noreturn]] void badCommandLine() {
  Log(VerbosityAlways, "try 'zarvodump --help' for more information");
  ExitNow(3);
}

[[noreturn]] void fail(const base::Error& err) {
  Logf(VerbosityAlways, "Failed: %v", err);
  ExitNow(1);
}

// "[a b]": a list of arguments in its default text form.
std::string argumentList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a stream closed at start must not hand its number to the
  // server connection or a file (see HoldClosedStreams).
  platform::stdstreams::HoldClosedStreams();
  // A closed output pipe is a failed write (status 1), not the end of the process.
  platform::signals::IgnoreBrokenPipe();
  // Interrupts are watched from the start: before phase II they end the
  // process with status 2.
  static zarvodump::InterruptHandler interrupts([](int status) {
    // The interrupt may come at the password prompt: give the console its
    // echo back before leaving.
    platform::RestoreConsole();
    // Forced: a writer may be blocked on an output nobody reads.
    platform::signals::ForceExit(status);
  });
  if (base::Error err = platform::signals::WatchInterrupts([] { interrupts.OnInterrupt(); }, {.hangup = true})) {
    fail(err);
  }
  // After the watcher: a thread started before it would take interrupts.
  if (base::Error err = interrupts.Start()) fail(err);

  auto opts =
      common::options::New("zarvodump", zarvodump::kUsage, {.Auth = true, .Connection = true, .Namespace = true});
  zarvodump::InputOptions input;
  zarvodump::OutputOptions output;
  opts->AddOptions(input);
  opts->AddOptions(output);

  // The arguments as UTF-8: on Windows main's are in the ANSI code page,
  // which turns a non-ASCII --out or --archive into '?'.
  platform::args::Utf8Args utf8(argc, argv);
  auto args = opts->Parse(utf8.argc(), utf8.argv());
  if (!args) {
    Logf(VerbosityAlways, "error parsing command line options: %v", args.error());
    badCommandLine();
  }
  if (!args->empty()) {
    Logf(VerbosityAlways, "positional arguments not allowed: %v", argumentList(*args));
    badCommandLine();
  }
  if (auto written = opts->WriteHelpOrVersion()) {
    if (*written) fail(*written);
    ExitNow(0);
  }
  common::log::SetVerbosity(opts->Verbosity.get());

  auto [hosts, setName] = common::util::ParseConnectionString(opts->Connection->Host);
  (void)hosts;
  opts->ReplicaSetName = setName;
  opts->Direct = setName.empty();

  auto settings = zarvodump::ValidateOptions(*opts, input, output);
  if (!settings) fail(base::Errorf("bad option: %v", settings.error()));
  // Made only once the options are sound: it may ask for the password.
  auto provider = common::db::NewSessionProvider(*opts);
  if (!provider) fail(base::Errorf("can't create session: %v", provider.error()));

  zarvodump::ZarvoDump dump(std::move(*settings), std::move(*provider),
                            [](zarvodump::ZarvoDump& run) { interrupts.Watch(&run); });
  // Memory that runs out on this thread fails the run as on any other.
  if (base::Error err = base::OutOfMemoryAsError([&] { return dump.Init(); })) fail(err);
  base::Error err = base::OutOfMemoryAsError([&] { return dump.Dump(); });
  interrupts.Settle();
  if (!err) ExitNow(0);
  Logf(VerbosityAlways, "Failed: %v", err);
  // A failed run may leave a copy or the archive writer blocked on an output
  // that takes nothing (a pipe nobody reads); everything it wrote is already
  // handed to the system or written off.
  platform::signals::ForceExit(base::Is(err, common::util::ErrTerminated()) ? 4 : 1);
}
