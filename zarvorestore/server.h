// What zarvorestore asks of the server, as a small interface: the run talks to
// the session provider through it, and the tests give it an in-memory double.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "common/db/connection_error.h"
#include "platform/bson/value.h"
#include "platform/driver/driver.h"

namespace zarvorestore {

// Write safety: the driver's own settings (w applies when wmode is empty).
// Absent means unacknowledged.
using WriteSafety = driver::Safe;

// Queues documents into bulk inserts of one collection (a worker's own).
// Errors are the driver's: what the server refused of a batch it ran carries
// a driver::BulkError or driver::WriteConcernError (common::db::IsWriteError);
// any other error means a batch did not run.
class Inserter {
 public:
  virtual ~Inserter() = default;
  // Queues one raw document, sending the batch when it is full.
  virtual base::Error Insert(std::string_view raw) = 0;
  // Sends what is queued.
  virtual base::Error Flush() = 0;
  // Sends whole documents lying back to back in `docs` as one bulk insert,
  // after what Insert queued. Returns once the bytes of docs are written or
  // copied: the caller may reuse docs then, and not before. Implementations
  // may send the bytes as they are, and with continueOnError may read the
  // server's reply later: a call may return the write errors of an earlier
  // batch, and Flush returns those of the last. This one queues the
  // documents one by one.
  virtual base::Error InsertBatch(std::string_view docs) {
    base::Error first;
    while (docs.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(docs.data());
      size_t len = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
      len = len < 5 || len > docs.size() ? docs.size() : len;
      first = common::db::WorseInsertError(first, Insert(docs.substr(0, len)));
      docs.remove_prefix(len);
    }
    return common::db::WorseInsertError(first, Flush());
  }
};

// One session: a copy of the master session with its own settings.
class Session {
 public:
  virtual ~Session() = default;
  // Another session sharing the pool, with the same write safety.
  virtual std::unique_ptr<Session> Copy() = 0;
  virtual void SetSafety(std::optional<WriteSafety> safety) = 0;
  // A stop for this session that any thread may call, also after the session
  // is gone: its commands waiting on the server return with an error, and
  // its later ones fail at once. Copies are not affected.
  virtual std::function<void()> Interrupter() = 0;

  virtual std::expected<std::vector<std::string>, base::Error> CollectionNames(std::string_view db) = 0;
  virtual base::Error DropCollection(std::string_view db, std::string_view collection) = 0;
  // Runs a command; a failed command is an error whose text is the server's errmsg.
  virtual std::expected<bson::D, base::Error> Run(std::string_view db, const bson::D& command) = 0;
  virtual base::Error Insert(std::string_view db, std::string_view collection, const bson::D& doc) = 0;
  // Bulk inserts of up to `batch` documents (and 16 MiB); unordered exactly
  // when continueOnError is set.
  virtual std::unique_ptr<Inserter> NewInserter(std::string_view db, std::string_view collection, int batch,
                                                bool continueOnError) = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  virtual std::expected<bool, base::Error> IsZarvos() = 0;
  // "standalone", "replset", "zarvos" or "unknown" (with an error).
  virtual std::pair<std::string, base::Error> GetNodeType() = 0;
  // A copy of the master session, dialing first when needed.
  virtual std::expected<std::unique_ptr<Session>, base::Error> GetSession() = 0;
};

// A session of the server for one step of the run; a failure to get one is
// "error establishing connection: <cause>".
inline std::expected<std::unique_ptr<Session>, base::Error> EstablishSession(Server& server) {
  auto session = server.GetSession();
  if (!session) return std::unexpected(base::Errorf("error establishing connection: %v", session.error()));
  return session;
}

}  // namespace zarvorestore
