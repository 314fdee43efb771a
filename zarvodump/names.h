// Names of the dump directory: the path rules, and the names that cannot
// become files or folders there.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "common/intents/manager.h"

namespace zarvodump {

// The first path separator ('/' or '\') of a name and whether there is one.
std::pair<bool, char32_t> checkStringForPathSeparator(std::string_view text);

// Why a database or collection name cannot be a file or folder name of a
// dump directory on the file systems the tools run on (Windows' rules
// included), or an empty text when it can. `folder` names a database.
std::string unsafeFileName(std::string_view name, bool folder);

// Joins path elements by the platform's rules: empty elements dropped, "."
// and ".." steps resolved, the platform's separator between elements.
std::string joinPath(const std::vector<std::string_view>& parts);

// Refuses two collections (or databases) among the manager's intents whose
// files would be one on a file system that ignores letter case.
base::Error checkCaseCollisions(const common::intents::Manager& manager);

}  // namespace zarvodump
