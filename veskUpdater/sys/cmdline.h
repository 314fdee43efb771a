// The Windows command-line text for an argument vector: each argument
// quoted so that the system's standard splitting gives it back unchanged
// (blanks, tabs and quotes inside double quotes; backslashes doubled only
// where they precede a quote).
#pragma once

#include <string>
#include <vector>

namespace vesk::sys {

std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace vesk::sys
