// zarvorestore: restores a dump directory, a single BSON file, one collection
// on standard input or an archive into a running server.
#include "base/error.h"
#include "base/out_of_memory.h"
#include "common/log/log.h"
#include "common/options/options.h"
#include "common/util/util.h"
#include "platform/args/args.h"
#include "platform/console/console.h"
#include "platform/signals/signals.h"
#include "platform/stdstreams/stdstreams.h"
#include "platform/threads/threads.h"
#include "zarvorestore/options.h"
#include "zarvorestore/provider.h"
#include "zarvorestore/restore.h"

namespace {

using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using platform::signals::ExitNow;

[[noreturn]] void badCommandLine() {
  Log(VerbosityAlways, "try 'zarvorestore --help' for more information");
  ExitNow(3);
}

[[noreturn]] void fail(const base::Error& err) {
  Logf(VerbosityAlways, "Failed: %v", err);
  ExitNow(1);
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a stream closed at start must not hand its number to the
  // server connection or a file (see HoldClosedStreams).
  platform::stdstreams::HoldClosedStreams();
  // Before any thread starts (see zarvo_thread_stack in the CMakeLists.txt).
  if (base::Error err = platform::threads::SetStackReservation(ZARVO_THREAD_STACK_BYTES)) {
    Logf(VerbosityAlways, "%v", err);
    ExitNow(2);
  }
  // Interrupts are watched from the start: before the run is ready for them
  // they end the process with status 2.
  static zarvorestore::InterruptHandler interrupts([](int status) {
    // The interrupt may come at the password prompt: give the console its
    // echo back before leaving.
    platform::RestoreConsole();
    // Forced: a routine may be blocked on a standard error nobody reads,
    // holding the stream a flush would wait for.
    platform::signals::ForceExit(status);
  });
  if (base::Error err = platform::signals::WatchInterrupts([] { interrupts.OnInterrupt(); })) fail(err);
  // After the watcher: a thread started before it would take interrupts.
  if (base::Error err = interrupts.Start()) fail(err);

  auto opts =
      common::options::New("zarvorestore", zarvorestore::kUsage, {.Auth = true, .Connection = true, .Namespace = true});
  zarvorestore::InputOptions input;
  zarvorestore::OutputOptions output;
  opts->AddOptions(input);
  opts->AddOptions(output);

  platform::args::Utf8Args utf8(argc, argv);
  auto args = opts->Parse(utf8.argc(), utf8.argv());
  if (!args) {
    Logf(VerbosityAlways, "error parsing command line options: %v", args.error());
    badCommandLine();
  }
  if (auto written = opts->WriteHelpOrVersion()) {
    if (*written) fail(*written);
    ExitNow(0);
  }
  common::log::SetVerbosity(opts->Verbosity.get());

  auto target = zarvorestore::getTargetDirFromArgs(*args, input.Directory);
  if (!target) {
    Logf(VerbosityAlways, "%v", target.error());
    badCommandLine();
  }
  std::string targetDir = common::util::ToUniversalPath(*target);

  auto [hosts, setName] = common::util::ParseConnectionString(opts->Connection->Host);
  (void)hosts;
  opts->ReplicaSetName = setName;
  opts->Direct = setName.empty();

  auto provider = zarvorestore::NewServer(*opts, output.BypassDocumentValidation);
  if (!provider) {
    Logf(VerbosityAlways, "error connecting to host: %v", provider.error());
    ExitNow(1);
  }

  zarvorestore::ZarvoRestore restore(
      *opts, input, output, **provider, targetDir,
      {.startSignalHandler = [](zarvorestore::ZarvoRestore& run) { interrupts.Watch(&run); }});

  // Memory that runs out on this thread fails the run as on any other.
  base::Error err = base::OutOfMemoryAsError([&] { return restore.Restore(); });
  interrupts.Settle();
  if (!err) ExitNow(0);
  Logf(VerbosityAlways, "Failed: %v", err);
  // Threads of a failed run may still be running: end without destructors.
  ExitNow(base::Is(err, common::util::ErrTerminated()) ? 4 : 1);
}
