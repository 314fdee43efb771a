// zarvorestore's command line over any arguments (the input split at NUL
// bytes): the parser, the target and the option checks (against an in-memory
// server) give settings or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "common/options/options.h"
#include "dev/fuzz_args.h"
#include "zarvorestore/options.h"
#include "zarvorestore/settings.h"
#include "zarvorestore/testing_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = fuzz::Args(data, size);
  for (const auto& a : args) {
    if (fuzz::MaySetVerbosity(a)) return 0;
  }
  auto opts =
      common::options::New("zarvorestore", zarvorestore::kUsage, {.Auth = true, .Connection = true, .Namespace = true});
  zarvorestore::InputOptions input;
  zarvorestore::OutputOptions output;
  opts->AddOptions(input);
  opts->AddOptions(output);
  auto rest = opts->Parse(std::span<const std::string>(args));
  if (!rest) return 0;
  auto target = zarvorestore::getTargetDirFromArgs(*rest, input.Directory);
  if (!target) return 0;
  auto server = std::make_shared<zarvorestore::testing::FakeServer>();
  base::StringReader stdin_bytes{std::string()};
  base::IgnoreError(zarvorestore::ParseAndValidateOptions(*opts, input, output, *target, *server, &stdin_bytes),
                    "fuzzing looks for crashes; this input may be refused");
  return 0;
}
