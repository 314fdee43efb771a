// The write safety of --writeConcern: a document such as {w: 3, wtimeout: 500,
// fsync: true, j: true} (extended JSON), a bare integer (w) or a mode name
// such as "majority".
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "platform/driver/driver.h"

namespace common::db {

// The driver's settings for text on a server of the given node type
// ("standalone", "replset", ...); nullopt means unacknowledged writes. Only a
// negative w, a non-numeric wtimeout and a w that is neither a number nor a
// text are refused: "invalid '<w|wtimeout>' argument: <value>". On a
// standalone server an acknowledged setting becomes w 1 without a mode.
std::expected<std::optional<driver::Safe>, base::Error> BuildWriteConcern(std::string_view text,
                                                                          std::string_view nodeType);

// The settings the text asks for, before the node type is considered.
std::expected<std::optional<driver::Safe>, base::Error> constructWCObject(std::string_view text);

}  // namespace common::db
