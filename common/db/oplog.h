// One oplog entry, as the oplog capture reads it and the oplog replay applies it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/bson/value.h"

namespace common::db {

struct Oplog {
  bson::Timestamp Timestamp;  // "ts"
  int64_t HistoryID = 0;      // "h"
  int32_t Version = 0;        // "v"
  std::string Operation;      // "op"
  std::string Namespace;      // "ns": database, a dot, collection
  bson::D Object;             // "o"
  bson::D Query;              // "o2"

  // Every field is written, also when empty.
  bson::D ToD() const;
  std::expected<std::string, base::Error> MarshalBSON() const;

  // Fields missing from the document keep their zero values; numbers of any
  // width are taken for "h" and "v".
  static std::expected<Oplog, base::Error> FromD(const bson::D& doc);
  base::Error UnmarshalBSON(std::string_view bytes);
};

}  // namespace common::db
