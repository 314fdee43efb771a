// The update applier from its command line to its exit status.
#pragma once

#include <string>
#include <vector>

namespace vesk {

// Parses args (without the program name), empties "updater.log" in the
// working folder, applies the update and starts the application again
// through "%SYSTEMROOT%\System32\rundll32.exe url.dll,FileProtocolHandler
// <exe>" without waiting for it. Returns the exit status: 0 done (also when
// the relaunch could not start), 1 the update failed (its error is the log's
// one line, nothing is started), 2 a bad command line or -h (usage on
// standard error, the log untouched) or a log that cannot be created.
int Run(const std::vector<std::string>& args);

}  // namespace vesk
