// Asking the user for a password: from the console without echo, or from
// whatever standard input is (a pipe, a file).
#pragma once

#include <string>

#include "base/io.h"

namespace common::password {

// Whether standard input is a console.
bool IsTerminal();

// Writes "Enter password:" to standard error and reads the password from the
// console without echo, or from standard input when that is not a console.
// Cannot fail: input that ends at once gives the empty password.
std::string Prompt();

// The standard-input rule: one byte at a time, so that nothing after the
// password is consumed. Bytes 3, 4, 10 and 13 end the password, 8 and 127
// remove the last byte read so far, 0 is skipped; the end of the input (or a
// read error) ends it too.
std::string ReadPassFromStdin(base::Reader& in);

}  // namespace common::password
