// The file-system view the scan walks: a dump directory or file on disk as a
// DirLike, with its entries listed in byte order of their names.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/archive/dirlike.h"
#include "zarvorestore/fs_entries.h"

namespace zarvorestore {

using common::archive::DirLike;
using common::archive::DirLikePtr;

// The DirLike of one file-system entry. Not thread-safe by itself: the scan
// walks it on one thread.
class actualPath : public DirLike, public std::enable_shared_from_this<actualPath> {
 public:
  // An empty view: every operation on it fails or is empty.
  actualPath() = default;
  actualPath(FileInfo info, std::string path, std::shared_ptr<actualPath> parent)
      : info_(std::move(info)), path_(std::move(path)), parent_(std::move(parent)), empty_(false) {}

  bool IsDir() const override;
  std::string Name() const override { return info_.name; }
  DirLikePtr Parent() const override { return parent_; }
  std::string Path() const override;
  std::expected<std::vector<DirLikePtr>, base::Error> ReadDir() const override;
  int64_t Size() const override { return info_.size; }
  std::expected<DirLikePtr, base::Error> Stat() const override;

 private:
  FileInfo info_;
  std::string path_;  // the directory that holds the entry
  std::shared_ptr<actualPath> parent_;
  bool empty_ = true;
};

// The file-system information of a path, following links; "stat <path>: ..."
// when it does not exist.
std::expected<FileInfo, base::Error> StatPath(const std::string& p);

// The view of the restore target; StatPath's error when it does not exist.
std::expected<std::shared_ptr<actualPath>, base::Error> newActualPath(const std::string& dir);

}  // namespace zarvorestore
