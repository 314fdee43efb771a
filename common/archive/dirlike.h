// A directory-like view that the restore's scan walks: a dump directory on
// disk, or the prelude of an archive seen as one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace common::archive {

class DirLike;
using DirLikePtr = std::shared_ptr<DirLike>;

class DirLike {
 public:
  virtual ~DirLike() = default;
  virtual bool IsDir() const = 0;
  // The entry's own name.
  virtual std::string Name() const = 0;
  // The view of the directory that holds the entry.
  virtual DirLikePtr Parent() const = 0;
  virtual std::string Path() const = 0;
  // The directory's entries.
  virtual std::expected<std::vector<DirLikePtr>, base::Error> ReadDir() const = 0;
  virtual int64_t Size() const = 0;
  // A view with the entry's current facts.
  virtual std::expected<DirLikePtr, base::Error> Stat() const = 0;
};

}  // namespace common::archive
