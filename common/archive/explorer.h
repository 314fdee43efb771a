// The archive's prelude seen as a dump directory: the root holds the oplog's
// data file and one directory per database; a database directory holds each
// collection's ".bson" entry and, when it has metadata, its ".metadata.json"
// entry, in prelude order.
#pragma once

#include <memory>
#include <string>

#include "common/archive/dirlike.h"
#include "common/archive/prelude.h"

namespace common::archive {

class PreludeExplorer : public DirLike {
 public:
  PreludeExplorer(std::shared_ptr<const archive::Prelude> prelude, std::string database = {},
                  std::string collection = {}, bool is_metadata = false)
      : prelude_(std::move(prelude)),
        database_(std::move(database)),
        collection_(std::move(collection)),
        isMetadata_(is_metadata) {}

  bool IsDir() const override { return collection_.empty(); }
  std::string Name() const override;
  DirLikePtr Parent() const override;
  std::string Path() const override;
  std::expected<std::vector<DirLikePtr>, base::Error> ReadDir() const override;
  int64_t Size() const override;
  std::expected<DirLikePtr, base::Error> Stat() const override;

 private:
  std::shared_ptr<const archive::Prelude> prelude_;
  std::string database_;
  std::string collection_;
  bool isMetadata_;
};

// The root view of a prelude.
std::expected<std::shared_ptr<PreludeExplorer>, base::Error> NewPreludeExplorer(std::shared_ptr<const Prelude> prelude);

// Joins path elements with the platform's separator and cleans the result:
// no empty or "." elements, ".." taken back where it can be.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace common::archive
