// zarvodump's command line over any arguments (the input split at NUL bytes):
// the parser and the option checks give settings or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/options/options.h"
#include "dev/fuzz_args.h"
#include "zarvodump/options.h"
#include "zarvodump/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = fuzz::Args(data, size);
  for (const auto& a : args) {
    if (fuzz::MaySetVerbosity(a)) return 0;
  }
  auto opts =
      common::options::New("zarvodump", zarvodump::kUsage, {.Auth = true, .Connection = true, .Namespace = true});
  zarvodump::InputOptions input;
  zarvodump::OutputOptions output;
  opts->AddOptions(input);
  opts->AddOptions(output);
  auto rest = opts->Parse(std::span<const std::string>(args));
  if (!rest) return 0;
  base::IgnoreError(zarvodump::ValidateOptions(*opts, input, output),
                    "fuzzing looks for crashes; this input may be refused");
  return 0;
}
