/*
 * Builds a tree of views over the disk: newActualPath makes the root with a parent above it, and
 * ReadDir makes the children, each holding its directory's path and the view that listed it. Name
 * and size are kept from when a view is made, while IsDir, Stat and ReadDir ask the system again
 * and so notice an entry that has vanished.
 */
#include "zarvorestore/fs_view.h"

#include <algorithm>

#include "base/io.h"
#include "zarvorestore/path.h"

namespace zarvorestore {

std::expected<FileInfo, base::Error> StatPath(const std::string& p) {
  auto info = statEntry(p);
  if (!info) return std::unexpected(base::PathError("stat", p, info.error()));
  info->name = path::Base(p);
  return *info;
}

std::string actualPath::Path() const {
  if (empty_) return "";
  return path::Join(path_, info_.name);
}

bool actualPath::IsDir() const {
  if (empty_) return false;
  auto info = StatPath(Path());
  return info && info->dir;
}

std::expected<DirLikePtr, base::Error> actualPath::Stat() const {
  if (empty_) return std::unexpected(base::NewError("stat : no such file or directory"));
  auto info = StatPath(Path());
  if (!info) return std::unexpected(info.error());
  info->name = info_.name;
  // Fresh size and kind go into a new view; this one keeps what it was made with.
  return std::make_shared<actualPath>(std::move(*info), path_, parent_);
}

std::expected<std::vector<DirLikePtr>, base::Error> actualPath::ReadDir() const {
  if (empty_) return std::unexpected(base::NewError("open : no such file or directory"));
  std::string dir = Path();
  auto listed = listEntries(dir);
  if (!listed) return std::unexpected(base::PathError(listed.error().op, dir, listed.error().err));
  std::vector<FileInfo>& infos = *listed;
  std::sort(infos.begin(), infos.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  // Works only on a view already owned by a shared_ptr; otherwise shared_from_this throws.
  // Children own their parent but the parent does not hold them, so no ownership cycle arises.
  auto self = std::const_pointer_cast<actualPath>(shared_from_this());
  std::vector<DirLikePtr> out;
  out.reserve(infos.size());
  for (auto& info : infos) out.push_back(std::make_shared<actualPath>(std::move(info), dir, self));
  return out;
}

std::expected<std::shared_ptr<actualPath>, base::Error> newActualPath(const std::string& dir) {
  auto info = StatPath(dir);
  if (!info) return std::unexpected(info.error());
  // For "foo.bson" the holder is ".", and Path() joins the two back to "foo.bson".
  std::string holder = path::Dir(path::Clean(dir));
  std::shared_ptr<actualPath> parent;
  // The holder gets no parent of its own, so climbing ends one level above the target. If it
  // cannot be examined, an empty view takes its place and Parent() is still not null.
  if (auto pinfo = StatPath(holder)) {
    parent = std::make_shared<actualPath>(std::move(*pinfo), path::Dir(holder), nullptr);
  } else {
    parent = std::make_shared<actualPath>();
  }
  return std::make_shared<actualPath>(std::move(*info), holder, parent);
}

}  // namespace zarvorestore
