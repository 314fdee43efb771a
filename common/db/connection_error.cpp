#include "common/db/connection_error.h"

#include <string_view>

#include "base/io.h"

namespace common::db {

bool IsConnectionError(const base::Error& err) {
  if (!err) return false;
  const std::string_view text = err.Text();
  return text == "no reachable servers" || text == base::ErrEOF().Text() ||
         text.starts_with("waiting for replication timed out") ||
         text.starts_with("could not contact primary for replica set") ||
         text.starts_with("could not find host matching read preference { mode: \"primary\"") ||
         text.starts_with("unable to target") || text == "not master" || text.ends_with("Connection refused");
}

}  // namespace common::db
