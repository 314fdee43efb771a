/*
 * Picks the source of a password by what standard input is: a terminal goes to the platform's line
 * read, anything else to a bytewise loop that does its own line editing.
 */
#include "common/password/password.h"

#include "common/log/log.h"
#include "platform/console/console.h"

namespace common::password {

bool IsTerminal() { return platform::StdinIsTerminal(); }

std::string ReadPassFromStdin(base::Reader& in) {
  std::string pass;
  char c;
  for (;;) {
    base::IoResult r = in.Read(std::span<char>(&c, 1));
    if (r.n == 0) {
      if (r.err) break;  // end of input or a read error: what was read so far
      // Zero bytes without an error is not the end of the input, so the read is tried again.
      continue;
    }
    switch (c) {
      case 3:
      case 4:
      case '\n':
      case '\r': return pass;
      case 8:
      case 127:
        // Takes off one byte, not one character: a two-byte UTF-8 letter needs two of these.
        if (!pass.empty()) pass.pop_back();
        break;
      case 0: break;
      default: pass += c;
    }
  }
  return pass;
}

std::string Prompt() {
  std::string pass;
  if (IsTerminal()) {
    log::Log(log::VerbosityDetail, "standard input is a terminal; reading password from terminal");
    platform::WriteStderr("Enter password:");
    pass = platform::ReadConsoleLineNoEcho();
  } else {
    log::Log(log::VerbosityAlways, "reading password from standard input");
    platform::WriteStderr("Enter password:");
    platform::RawStdin in;
    pass = ReadPassFromStdin(in);
  }
  platform::WriteStderr("\n");
  return pass;
}

}  // namespace common::password
