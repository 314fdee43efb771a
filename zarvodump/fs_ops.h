// The file-system calls that make and clear a dump directory. The runtime's
// own calls take plain paths on Windows, which stop at 248 characters for a
// folder (260 for a file); these give the system the long-path form of a
// long path (base::SystemPath), as every file of the tools is opened.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace zarvodump {

// Creates `dir` and every missing parent (0777 where the platform has
// permission bits): "mkdir <dir>: <cause>" when one cannot be made.
base::Error makeDirs(const std::string& dir);

// Removes a file: "remove <path>: <cause>" when it cannot be removed.
base::Error removeFile(const std::string& path);

#ifdef _WIN32
// makeDirs with the system's call that makes one folder given instead: it
// takes the path in the form the system is given and returns 0 or the
// system's error code. Tests see through it what the system is asked.
base::Error makeDirs(const std::string& dir, const std::function<unsigned long(const std::wstring&)>& createDirectory);
#endif

}  // namespace zarvodump
