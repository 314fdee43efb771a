// The operating-system services the update applier uses: files, folders,
// symbolic links, real paths, the process's arguments, environment and
// working folder, local time and starting a process. Paths are UTF-8 text.
//
// One implementation per system (sys_posix.cpp, sys_windows.cpp); error
// texts name the operation and the path ("open inst/a: Permission denied").
// Nothing here keeps state between calls; objects are used by one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vesk::sys {

// The command-line arguments after the program name, as UTF-8.
std::vector<std::string> Args(int argc, char** argv);

// The variable's value, "" when it is not set.
std::string Getenv(const std::string& name);

// The current working folder, "" when it cannot be found.
std::string Getwd();

// The local date and time as "YYYY/MM/DD HH:MM:SS".
std::string LocalTimestamp();

// Creates path and its missing parents; new folders get perm (less the
// umask; Windows keeps no such bits). An existing folder is no error.
base::Error MkdirAll(const std::string& path, uint32_t perm);

// Opens path for writing, creating it with perm (Windows: read-only when
// perm lacks the owner's write bit) or truncating it. Not inherited by
// child processes. Close() reports the system's close error.
std::expected<std::unique_ptr<base::WriteCloser>, base::Error> CreateTruncate(const std::string& path, uint32_t perm);

// Creates a symbolic link at link that points to target (target as given;
// Windows: with "\" separators). Fails when link exists.
base::Error Symlink(const std::string& target, const std::string& link);

enum class FileKind { kMissing, kSymlink, kOther };

// What is at path without following a final symbolic link. Errors other
// than "does not exist" (a component that is a file, no access) are kOther,
// so the caller's next step reports them.
FileKind Lookup(const std::string& path);

// The absolute path of an existing path with every symbolic link, "." and
// ".." resolved. Comparable only with other results of RealPath.
std::expected<std::string, base::Error> RealPath(const std::string& path);

// A file opened for reading at offsets.
class RandomAccessFile {
 public:
  static std::expected<std::unique_ptr<RandomAccessFile>, base::Error> Open(const std::string& path);
  virtual ~RandomAccessFile() = default;
  virtual uint64_t Size() const = 0;
  // Reads buf.size() bytes at off; fewer at the end of the file is the
  // unexpected-EOF error.
  virtual base::Error ReadAt(uint64_t off, std::span<char> buf) = 0;
  virtual base::Error Close() = 0;
};

// Starts program with args (after the program name) and does not wait for
// it. The child inherits no file of ours but the standard streams.
base::Error StartProcess(const std::string& program, const std::vector<std::string>& args);

}  // namespace vesk::sys
