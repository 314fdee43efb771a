#include "common/bsonutil/find_value.h"

#include "common/bsonutil/bsonutil.h"

namespace common::bsonutil {

std::expected<bson::Value, base::Error> FindValueByKey(std::string_view name, const bson::D& doc) {
  for (const auto& e : doc) {
    if (e.key == name) return e.value;
  }
  return std::unexpected(ErrNoSuchField());
}

}  // namespace common::bsonutil
