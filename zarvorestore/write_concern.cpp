// The write safety of --writeConcern, in the restore's own terms.
#include "common/db/write_concern.h"
#include "zarvorestore/restore.h"

namespace zarvorestore {

// Three outcomes stay distinct: an error is passed on unchanged, an empty inner optional means
// unacknowledged writes, and otherwise the parsed fields are copied one by one, so a field added
// to either type needs a line here.
std::expected<std::optional<WriteSafety>, base::Error> BuildWriteConcern(std::string_view text,
                                                                        std::string_view nodeType) {
  auto safe = common::db::BuildWriteConcern(text, nodeType);
  if (!safe) return std::unexpected(safe.error());
  if (!*safe) return std::optional<WriteSafety>();
  WriteSafety s;
  s.w = (*safe)->w;
  s.mode = (*safe)->wmode;
  s.wtimeout = (*safe)->wtimeout;
  s.fsync = (*safe)->fsync;
  s.j = (*safe)->j;
  return std::optional<WriteSafety>(s);
}

}  // namespace zarvorestore
