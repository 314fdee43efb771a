// A fuzz input as the arguments of a command line (after the program name):
// its bytes split at NUL bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

inline std::vector<std::string> Args(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back() += static_cast<char>(data[i]);
  }
  return args;
}

// Whether an argument may set the tools' verbosity ("-v...", "--v...", or a
// bundle of short flags holding a "v"): a value the tools cannot read ends
// the process on purpose, which would end a fuzzer's run too.
inline bool MaySetVerbosity(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t i = arg[1] == '-' ? 2 : 1;
  if (i == 2) return arg.size() > 2 && arg[2] == 'v';
  for (; i < arg.size() && arg[i] != '='; ++i) {
    if (arg[i] == 'v') return true;
  }
  return false;
}

}  // namespace fuzz
