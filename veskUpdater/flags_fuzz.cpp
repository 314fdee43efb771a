// veskUpdater's command line over any arguments (the input split at NUL
// bytes): settings or a parse error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dev/fuzz_args.h"
#include "veskUpdater/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = fuzz::Args(data, size);
  // Settings or a refusal; a refusal always says why, unless help was asked for.
  auto settings = vesk::ParseFlags(args);
  if (!settings && settings.error().message.empty()) {
    bool help = false;
    for (const auto& a : args) {
      const std::string name = a.substr(0, a.find('='));
      help = help || name == "-h" || name == "-help" || name == "--h" || name == "--help";
    }
    if (!help) std::abort();
  }
  return 0;
}
