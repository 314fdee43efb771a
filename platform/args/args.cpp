/*
 * Fills args_ completely before taking pointers into its strings, then ends them with a null.
 */
#include "platform/args/args.h"

namespace platform::args {

std::vector<std::string> OsArgs(int argc, char** argv);

Utf8Args::Utf8Args(int argc, char** argv) : args_(OsArgs(argc, argv)) {
  for (std::string& a : args_) ptrs_.push_back(a.data());
  ptrs_.push_back(nullptr);
}

}  // namespace platform::args
