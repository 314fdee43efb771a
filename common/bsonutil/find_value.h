// Looking up one element of an ordered document by name.
#pragma once

#include <expected>
#include <string_view>

#include "base/error.h"
#include "platform/bson/value.h"

namespace common::bsonutil {

// The value of the first element of doc, in document order, whose name equals
// name byte for byte; ErrNoSuchField() (bsonutil.h) when there is none. The
// caller checks the value's kind.
std::expected<bson::Value, base::Error> FindValueByKey(std::string_view name, const bson::D& doc);

}  // namespace common::bsonutil
