// The two file-system questions the restore's view asks the system: what one
// path is (following links) and what a directory holds. Posix goes through
// std::filesystem; Windows asks the system directly with the extended-length
// form of long paths, where the runtime's directory listing cannot name a
// path past 260 characters (and would list another folder).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace zarvorestore {

struct FileInfo {
  std::string name;
  int64_t size = 0;
  bool dir = false;
};

// What the UTF-8 path p is; its name is left empty. The error is an errno
// value (ENOENT when p does not exist).
std::expected<FileInfo, int> statEntry(const std::string& p);

// The entries of directory dir, in no particular order, without "." and
// "..". The error is an errno value and the step that failed.
struct ListError {
  const char* op;  // "open" or "readdirent"
  int err;
};
std::expected<std::vector<FileInfo>, ListError> listEntries(const std::string& dir);

}  // namespace zarvorestore
