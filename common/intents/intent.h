// The unit of work of both database tools: one collection to dump or restore,
// or one of the special collections the tools handle apart (the captured
// oplog, users, roles, the auth-schema version and legacy index definitions).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "platform/bson/value.h"

namespace common::intents {

// The data or metadata file of an intent: a file on disk, a standard stream,
// an archive input or an archive receiver. Being a Reader and a Writer, it
// works with base::ReadFull, base::ReadAll, base::Copy and the like.
//   Close() -> Error, Read(buffer) -> IoResult, Write(bytes) -> IoResult
// come from the bases.
class file : public base::Reader, public base::Writer, public base::Closer {
 public:
  virtual base::Error Open() = 0;
  // Bytes read so far (for progress reports).
  virtual int64_t Pos() = 0;
};

// A data file that reads through a buffer lent by its reader: the reader
// checks for it with dynamic_cast, lends a buffer before reading and takes it
// back afterwards. The buffer must stay valid until ReleaseIOBuffer.
class FileNeedsIOBuffer {
 public:
  virtual ~FileNeedsIOBuffer() = default;
  virtual void ReleaseIOBuffer() = 0;
  virtual void TakeIOBuffer(std::span<char> buffer) = 0;
};

// Size of the buffer lent to a FileNeedsIOBuffer (the tools' 16 MiB bound).
inline constexpr size_t kIOBufferSize = 16 * 1024 * 1024;

// A plain record. The manager, the prioritizer and the worker that pops an
// intent all share the same object, so it is passed as IntentPtr.
struct Intent {
  std::string DB;  // empty for the oplog
  std::string C;   // "oplog" for the oplog
  std::shared_ptr<file> BSONFile;
  int64_t BSONSize = 0;
  std::shared_ptr<file> MetadataFile;
  std::string Location;          // where the data lives, for messages
  std::string MetadataLocation;  // likewise for the metadata
  std::optional<bson::D> Options;
  int64_t Size = 0;  // what the prioritizers order by

  // "<DB>.<C>"; the oplog's is ".oplog".
  std::string Namespace() const { return DB + "." + C; }

  bool IsOplog() const { return DB.empty() && C == "oplog"; }
  bool IsUsers() const { return C == "$admin.system.users" || (DB == "admin" && C == "system.users"); }
  bool IsRoles() const { return C == "$admin.system.roles" || (DB == "admin" && C == "system.roles"); }
  bool IsAuthVersion() const { return C == "$admin.system.version" || (DB == "admin" && C == "system.version"); }
  // Only with a data file: a metadata-only "system.indexes" is a regular intent.
  bool IsSystemIndexes() const { return C == "system.indexes" && BSONFile != nullptr; }
  // Not the oplog, which the tools handle on its own.
  bool IsSpecialCollection() const { return IsSystemIndexes() || IsUsers() || IsRoles() || IsAuthVersion(); }
};

using IntentPtr = std::shared_ptr<Intent>;

// Decides which intent the next worker gets. Every call arrives under the
// intent manager's lock, so an implementation needs no lock of its own; Get
// may block (the archive's prioritizer waits for the stream).
class IntentPrioritizer {
 public:
  virtual ~IntentPrioritizer() = default;
  // Told when a worker is done with an intent that Get returned.
  virtual void Finish(const IntentPtr& intent) = 0;
  // The next intent, or null when nothing more will be handed out.
  virtual IntentPtr Get() = 0;
};

}  // namespace common::intents
