/*
 * Turns the error_code of each std::filesystem call into an errno value for the caller. One
 * function examines a single path and the other walks a directory; both give a size only to
 * regular files and leave it 0 when it cannot be read.
 */
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fspath.h"
#include "zarvorestore/fs_entries.h"

namespace zarvorestore {

namespace fs = std::filesystem;

namespace {

// A code from another category is not an errno value, so its number would mislead and EIO stands
// in.
int errnoOf(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : EIO;
}

}  // namespace

std::expected<FileInfo, int> statEntry(const std::string& p) {
  std::error_code ec;
  fs::file_status st = fs::status(base::FsPath(p), ec);
  if (ec) return std::unexpected(errnoOf(ec));
  if (!fs::exists(st)) return std::unexpected(ENOENT);
  FileInfo info{"", 0, fs::is_directory(st)};
  if (fs::is_regular_file(st)) {
    auto size = fs::file_size(base::FsPath(p), ec);
    if (!ec) info.size = static_cast<int64_t>(size);
  }
  return info;
}

std::expected<std::vector<FileInfo>, ListError> listEntries(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(base::FsPath(dir), ec);
  if (ec) return std::unexpected(ListError{"open", errnoOf(ec)});
  std::vector<FileInfo> infos;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    FileInfo info{base::PathText(e.path().filename()), 0, false};
    // A code of its own for each entry: one that cannot be examined, such as a broken link, stays
    // listed as a file of size 0 and does not end the walk.
    std::error_code eec;
    info.dir = e.is_directory(eec);
    if (e.is_regular_file(eec)) {
      auto size = e.file_size(eec);
      if (!eec) info.size = static_cast<int64_t>(size);
    }
    infos.push_back(std::move(info));
  }
  // A failed increment makes the iterator equal to the end, so only ec tells a broken listing from
  // a complete one.
  if (ec) return std::unexpected(ListError{"readdirent", errnoOf(ec)});
  return infos;
}

}  // namespace zarvorestore
