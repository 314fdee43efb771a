/*
 * Asks the admin database for authSchemaVersion and turns the answer into a number: two known
 * error texts become version 1, other errors go back as they came, and a reply counts only when it
 * holds an int32.
 */
#include "common/auth/auth.h"

#include "base/format.h"

namespace common::auth {

std::expected<int32_t, base::Error> GetAuthVersion(db::CommandRunner& runner) {
  const bson::D cmd{{"getParameter", 1}, {"authSchemaVersion", 1}};
  bson::D reply;
  if (base::Error err = runner.Run(cmd, reply, "admin")) {
    const std::string& text = err.Text();
    // The first text must match whole, the second only at its start, because the command's name
    // may follow it.
    if (text == "no option found to get" || text.starts_with("no such cmd")) return 1;
    return std::unexpected(err);
  }
  const bson::Value* version = bson::Lookup(reply, "authSchemaVersion");
  if (version) {
    if (const auto* v = version->Get<int32_t>()) return *v;
  }
  return std::unexpected(
      base::Errorf("getParameter command returned non-numeric result: %v", version ? *version : bson::Value()));
}

}  // namespace common::auth
