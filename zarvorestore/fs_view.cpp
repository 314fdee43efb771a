#include "zarvorestore/fs_view.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/fspath.h"
#include "base/io.h"
#include "zarvorestore/path.h"

namespace zarvorestore {

namespace fs = std::filesystem;

namespace {

base::Error statError(const std::string& p, const std::error_code& ec) {
  int e = ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : EIO;
  return base::PathError("stat", p, e);
}

}  // namespace

std::expected<FileInfo, base::Error> StatPath(const std::string& p) {
  std::error_code ec;
  // Paths are UTF-8; FsPath makes them reach the system whole on Windows too.
  fs::file_status st = fs::status(base::FsPath(p), ec);
  if (ec || !fs::exists(st))
    return std::unexpected(statError(p, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  FileInfo info{path::Base(p), 0, fs::is_directory(st)};
  if (fs::is_regular_file(st)) {
    auto size = fs::file_size(base::FsPath(p), ec);
    if (!ec) info.size = static_cast<int64_t>(size);
  }
  return info;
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
  return std::make_shared<actualPath>(std::move(*info), path_, parent_);
}

std::expected<std::vector<DirLikePtr>, base::Error> actualPath::ReadDir() const {
  if (empty_) return std::unexpected(base::NewError("open : no such file or directory"));
  std::string dir = Path();
  std::error_code ec;
  fs::directory_iterator it(base::FsPath(dir), ec);
  if (ec) return std::unexpected(base::PathError("open", dir, ec.value()));
  std::vector<FileInfo> infos;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    FileInfo info{base::PathText(e.path().filename()), 0, false};
    std::error_code eec;
    info.dir = e.is_directory(eec);
    if (e.is_regular_file(eec)) {
      auto size = e.file_size(eec);
      if (!eec) info.size = static_cast<int64_t>(size);
    }
    infos.push_back(std::move(info));
  }
  if (ec) return std::unexpected(base::PathError("readdirent", dir, ec.value()));
  std::sort(infos.begin(), infos.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  auto self = std::const_pointer_cast<actualPath>(shared_from_this());
  std::vector<DirLikePtr> out;
  out.reserve(infos.size());
  for (auto& info : infos) out.push_back(std::make_shared<actualPath>(std::move(info), dir, self));
  return out;
}

std::expected<std::shared_ptr<actualPath>, base::Error> newActualPath(const std::string& dir) {
  auto info = StatPath(dir);
  if (!info) return std::unexpected(info.error());
  std::string holder = path::Dir(path::Clean(dir));
  std::shared_ptr<actualPath> parent;
  if (auto pinfo = StatPath(holder)) {
    parent = std::make_shared<actualPath>(std::move(*pinfo), path::Dir(holder), nullptr);
  } else {
    parent = std::make_shared<actualPath>();
  }
  return std::make_shared<actualPath>(std::move(*info), holder, parent);
}

}  // namespace zarvorestore
