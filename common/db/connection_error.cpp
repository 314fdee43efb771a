/*
 * Sorts errors with two separate tests: the message text tells a lost connection, the driver's
 * detail type a refused write. FilterError uses both to decide what may be passed over,
 * WorseInsertError only the second to pick between two errors.
 */
#include "common/db/connection_error.h"

#include <string_view>

#include "base/io.h"
#include "platform/driver/driver.h"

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

bool IsWriteError(const base::Error& err) {
  return err && (err.As<driver::BulkError>() != nullptr || err.As<driver::WriteConcernError>() != nullptr);
}

base::Error FilterError(bool stopOnError, const base::Error& err) {
  // The connection test overrides the write test: a write error reading "not master" is kept,
  // although IsWriteError is true for it.
  if (!err || stopOnError || IsConnectionError(err) || !IsWriteError(err)) return err;
  return {};
}

base::Error WorseInsertError(const base::Error& first, const base::Error& second) {
  if (!first) return second;
  if (second && IsWriteError(first) && !IsWriteError(second)) return second;
  return first;
}

}  // namespace common::db
