// The console as the password prompt needs it: whether standard input is a
// console, a line read from it without echo, and an unbuffered byte reader of
// standard input (so that nothing past what the caller asked for is consumed,
// and what follows stays readable by the rest of the program).
#pragma once

#include <span>
#include <string>

#include "base/io.h"

namespace platform {

// Whether standard input is a console (its console mode can be read).
bool StdinIsTerminal();

// Reads one line from the console with echo off. The line ends at carriage
// return or line feed (not included); backspace removes the last character;
// the end of input or a read error ends it too. The echo setting is restored.
std::string ReadConsoleLineNoEcho();

// Puts the console back as it was before a ReadConsoleLineNoEcho that is
// still waiting, for a process about to end in the middle of it (an
// interrupt at the password prompt); does nothing when none is waiting.
void RestoreConsole();

// Standard input read straight from the operating system, without any
// buffering in between: each Read takes exactly what the system returns.
class RawStdin : public base::Reader {
 public:
  base::IoResult Read(std::span<char> buf) override;
};

// Writes straight to standard error, bypassing any buffer.
void WriteStderr(std::string_view text);

}  // namespace platform
