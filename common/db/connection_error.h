#pragma once

#include "base/error.h"

namespace common::db {

// Whether an error (as the driver passes on the server's and its own texts)
// means the connection to the server is lost or unusable, so that work which
// otherwise passes over errors must stop.
bool IsConnectionError(const base::Error& err);

}  // namespace common::db
