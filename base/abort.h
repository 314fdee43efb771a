// A violated internal contract ends the process: the message goes straight to
// standard error (no log level or --quiet can hide it), exit status 2.
#pragma once

#include <string_view>

namespace base {

[[noreturn]] void Abort(std::string_view message);

}  // namespace base
