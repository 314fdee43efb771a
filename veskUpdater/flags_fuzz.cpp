// veskUpdater's command line over any arguments (the input split at NUL
// bytes): settings or a parse error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "veskUpdater/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back() += static_cast<char>(data[i]);
  }
  (void)vesk::ParseFlags(args);
  return 0;
}
