// Unpacks a zip file into a folder, refusing every entry that would write
// outside it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vesk::unzip {

// Largest symbolic-link target accepted, whatever size an entry declares.
constexpr uint64_t kMaxLinkTarget = 4096;

// Creates dest (and its parents; a failure shows at the first write) and
// extracts every entry of zip_path into it in central-directory order:
// folders, symbolic links and files (truncating existing files). The first
// failing entry stops the run and its error is returned; entries before it
// stay on disk. Refused, naming the entry: a name or link target that lies
// outside dest (empty dest: the working folder), a name or link target
// holding a NUL byte, a name with an element that Windows takes for a
// device (base::IsWindowsDeviceName; "/" and "\" both separate elements,
// on every system), a link target longer than kMaxLinkTarget, and any
// entry whose parent folder, once links are resolved, is not inside dest's
// real path; an existing link at a file's place is written through only
// when it resolves inside dest. A name that cleans to dest itself ("./",
// "sub/../") is inside: as a folder it is dest, as a file it fails to open.
// A failure to close the zip file, an entry's stream or an extracted file
// ends the process with status 2 and the error on standard error.
base::Error Unzip(const std::string& zip_path, const std::string& dest);

}  // namespace vesk::unzip
