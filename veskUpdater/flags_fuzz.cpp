// veskUpdater's command line over any arguments (the input split at NUL
// bytes): settings or a parse error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dev/fuzz_args.h"
#include "veskUpdater/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = fuzz::Args(data, size);
  (void)vesk::ParseFlags(args);
  return 0;
}
