/*
 * Makes and removes dump paths through the standard library, turning a failure into an error that
 * names the path.
 */
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/fspath.h"
#include "base/io.h"
#include "zarvodump/fs_ops.h"

namespace zarvodump {

base::Error makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(base::FsPath(dir), ec);
  // A folder already there leaves ec clear.
  if (ec) return base::NewError("mkdir " + dir + ": " + ec.message());
  return {};
}

base::Error removeFile(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return base::PathError("remove", path, errno);
  return {};
}

}  // namespace zarvodump
