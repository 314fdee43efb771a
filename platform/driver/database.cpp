// Database handles: commands on one database of a session, and its
// collections.
#include "platform/driver/internal.h"

namespace driver {

Collection Database::C(std::string_view coll) const {
  Collection c;
  c.session_ = session_;
  c.db_ = name_;
  c.coll_ = std::string(coll);
  return c;
}

Session Database::GetSession() const { return Session(session_); }

std::expected<RawReply, base::Error> Database::RunRaw(const bson::D& cmd) const {
  // Checked before session_ is dereferenced below, so a handle without a session gives an error.
  if (!session_) return std::unexpected(base::NewError("session already closed"));
  // The lease lives until this function returns, so the connection stays taken while Command runs.
  auto lease = Take(*session_, false);
  if (!lease) return std::unexpected(lease.error());
  return Command(**lease, name_, cmd, {.mode = session_->mode, .tags = &session_->tags});
}

std::expected<bson::D, base::Error> Database::Run(const bson::D& cmd) const {
  auto reply = RunRaw(cmd);
  if (!reply) return std::unexpected(reply.error());
  // Decoded while reply still holds the buffer that doc points into.
  return reply->doc.ToD();
}

}  // namespace driver
