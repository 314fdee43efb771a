/*
 * Counts the documents of admin.system.version and reports a missing session, a failed count and a
 * count of zero as three different errors.
 */
#include "common/auth/system_version.h"

#include "base/format.h"

namespace common::auth {

base::Error VerifySystemAuthVersion(db::SessionProvider& provider) {
  auto session = provider.GetSession();
  if (!session) return base::Errorf("error getting session from server: %v", session.error());
  auto count = session->C("admin", "system.version").Count();
  // Closed before the count is examined, so the returns below need no cleanup.
  session->Close();
  if (!count) return base::Errorf("error checking pressence of auth version: %v", count.error());
  if (*count == 0) return base::NewError("found no auth version");
  return {};
}

}  // namespace common::auth
