// The version of the server's authorization schema, which tells how users and
// roles are stored.
#pragma once

#include <cstdint>
#include <expected>

#include "base/error.h"
#include "common/db/command_runner.h"

namespace common::auth {

// Asks the server with getParameter. A server that knows no auth-schema
// versions ("no option found to get", or no getParameter at all) has version 1.
std::expected<int32_t, base::Error> GetAuthVersion(db::CommandRunner& runner);

}  // namespace common::auth
