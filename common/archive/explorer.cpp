/*
 * Presents a prelude as a tree of directories and files without touching the disk. A view is a
 * shared prelude plus a database and a collection name: both empty means the root, a database
 * alone a directory, and a collection a file. ReadDir and Parent move through the tree by making
 * new views on the same prelude, and Path builds on JoinPath.
 */
#include "common/archive/explorer.h"

#include <vector>

#include "common/util/util.h"

namespace common::archive {

// Cleans by text alone and never looks at the disk: "a/b" with "../c" gives "a/c". Two empty
// inputs give "", while a path that cancels out, such as "a" with "..", gives ".".
std::string JoinPath(std::string_view dir, std::string_view name) {
  auto is_sep = [](char c) { return c == '/' || c == util::kPathSeparator; };
  std::string joined(dir);
  if (!joined.empty() && !name.empty()) joined += util::kPathSeparator;
  joined += name;
  if (joined.empty()) return "";
  const bool rooted = is_sep(joined.front());
  // The parts are views into `joined`, which must not change from here on.
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    size_t i = 0;
    while (i < rest.size() && !is_sep(rest[i])) ++i;
    std::string_view part = rest.substr(0, i);
    rest.remove_prefix(i < rest.size() ? i + 1 : i);
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    // Nothing lies above the root, so the ".." is dropped; a relative path keeps its leading ones.
    if (part == ".." && rooted) continue;
    parts.push_back(part);
  }
  std::string out = rooted ? std::string(1, util::kPathSeparator) : std::string();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += util::kPathSeparator;
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string PreludeExplorer::Name() const {
  if (collection_.empty()) return database_;
  return collection_ + (isMetadata_ ? ".metadata.json" : ".bson");
}

std::string PreludeExplorer::Path() const {
  if (collection_.empty()) return database_;
  if (database_.empty()) return Name();
  return JoinPath(database_, Name());
}

DirLikePtr PreludeExplorer::Parent() const {
  // A file of the empty database name gets the same view from the line below, as an empty database
  // is the root.
  if (collection_.empty()) return std::make_shared<PreludeExplorer>(prelude_);
  return std::make_shared<PreludeExplorer>(prelude_, database_);
}

int64_t PreludeExplorer::Size() const {
  if (collection_.empty() || !prelude_) return 0;
  for (const auto& entry : prelude_->NamespaceMetadatas) {
    // A metadata entry reports this size too, since isMetadata_ is not consulted.
    if (entry->Database == database_ && entry->Collection == collection_) return entry->Size;
  }
  return 0;
}

std::expected<DirLikePtr, base::Error> PreludeExplorer::Stat() const {
  return std::make_shared<PreludeExplorer>(*this);
}

std::expected<std::vector<DirLikePtr>, base::Error> PreludeExplorer::ReadDir() const {
  if (!collection_.empty()) return std::unexpected(base::NewError("not a directory"));
  std::vector<DirLikePtr> out;
  auto add_files = [&](const std::vector<std::shared_ptr<const CollectionMetadata>>& entries) {
    for (const auto& entry : entries) {
      out.push_back(std::make_shared<PreludeExplorer>(prelude_, database_, entry->Collection, false));
      if (!entry->Metadata.empty()) {
        out.push_back(std::make_shared<PreludeExplorer>(prelude_, database_, entry->Collection, true));
      }
    }
  };
  if (!prelude_) return out;
  auto it = prelude_->NamespaceMetadatasByDB.find(database_);
  if (!database_.empty()) {
    // An unknown database is an error, whereas a root without entries lists as empty.
    if (it == prelude_->NamespaceMetadatasByDB.end()) return std::unexpected(base::NewError("no such directory"));
    add_files(it->second);
    return out;
  }
  // The root: the files of the empty database name (the oplog), then one
  // directory per database. The empty name is among them when the oplog has
  // an entry, and that directory lists like the root itself.
  if (it != prelude_->NamespaceMetadatasByDB.end()) add_files(it->second);
  for (const std::string& db : prelude_->DBS) out.push_back(std::make_shared<PreludeExplorer>(prelude_, db));
  return out;
}

std::expected<std::shared_ptr<PreludeExplorer>, base::Error> NewPreludeExplorer(
    std::shared_ptr<const Prelude> prelude) {
  return std::make_shared<PreludeExplorer>(std::move(prelude));
}

}  // namespace common::archive
