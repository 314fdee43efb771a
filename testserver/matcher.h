// Query filters: equality on top-level and dotted fields, $eq $ne $gt $gte $lt
// $lte $in $nin $exists, and $and $or $nor, with the server's comparison
// across kinds (a range operator only matches values of the same kind rank).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/bson/value.h"

namespace testserver {

struct CommandError {
  int code = 0;
  std::string msg;
  std::string code_name;
};

class Matcher {
 public:
  // An empty filter matches every document.
  static std::expected<Matcher, CommandError> Parse(const bson::D& filter);
  bool Matches(const bson::D& doc) const;
  bool Empty() const { return root_ == nullptr; }

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

// Sort order: a list of (path, direction). {$natural: ±1} is kept as the path
// "$natural".
struct SortSpec {
  std::vector<std::pair<std::string, int>> keys;
  bool Natural() const { return keys.size() == 1 && keys[0].first == "$natural"; }
  int NaturalDirection() const { return keys[0].second; }
};
std::expected<SortSpec, CommandError> ParseSort(const bson::D& sort);
// <0 when a sorts before b.
int CompareForSort(const SortSpec& spec, const bson::D& a, const bson::D& b);

}  // namespace testserver
