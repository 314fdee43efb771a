/*
 * Flushes stdout before writing the message, since _Exit skips atexit handlers and may leave
 * buffered output unwritten.
 */
#include "base/abort.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace base {

void Abort(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace base
