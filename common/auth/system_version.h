// The dump's check that the server keeps an auth-schema version document,
// which a dump of users and roles needs beside them.
#pragma once

#include "base/error.h"
#include "common/db/session_provider.h"

namespace common::auth {

// Counts the documents of admin.system.version on a session copy of provider
// (closed on every way out). Errors: "error getting session from server:
// <cause>", "error checking pressence of auth version: <cause>", and "found no
// auth version" when the collection is empty or missing.
base::Error VerifySystemAuthVersion(db::SessionProvider& provider);

}  // namespace common::auth
