// A small archive writer for tests: the prelude's own Write, then namespace
// blocks laid out as the dump's writer lays them out (a data block per call,
// an end block carrying the checksum of the namespace's documents so far).
#pragma once

#include <bit>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "common/archive/crc64.h"
#include "common/archive/parser.h"
#include "common/archive/prelude.h"
#include "common/archive/records.h"
#include "platform/bson/codec.h"

namespace common::archive::testing {

// A small document {_id: id, pad: "<pad bytes>"}.
inline std::string Doc(int id, size_t pad = 0) {
  auto bytes = bson::Marshal(bson::D{{"_id", id}, {"pad", std::string(pad, static_cast<char>('a' + id % 26))}});
  return bytes ? *bytes : std::string();
}

class ArchiveWriter {
 public:
  ArchiveWriter() {
    prelude.Header.FormatVersion = std::string(archiveFormatVersion);
    prelude.Header.ServerVersion = "7.0.1";
    prelude.Header.ToolVersion = "test";
  }

  // Adds a prelude entry (before WritePrelude).
  ArchiveWriter& Entry(const std::string& db, const std::string& coll, const std::string& metadata = "") {
    prelude.AddMetadata(CollectionMetadata{db, coll, metadata, 0});
    return *this;
  }

  ArchiveWriter& WritePrelude() {
    base::StringWriter w;
    if (base::Error err = prelude.Write(w)) out += "<prelude write failed: " + err.Text() + ">";
    out += w.str();
    return *this;
  }

  // One data block (also an empty one).
  ArchiveWriter& Data(const std::string& db, const std::string& coll, const std::vector<std::string>& docs) {
    out += *Encode(NamespaceHeader{db, coll, false, 0});
    Crc64& crc = crcs_[db + "." + coll];
    for (const std::string& d : docs) {
      out += d;
      crc.Update(d);
    }
    out += terminatorBytes;
    return *this;
  }

  // The end block, with the namespace's checksum unless another is given.
  ArchiveWriter& End(const std::string& db, const std::string& coll, std::optional<int64_t> crc = std::nullopt) {
    int64_t sum = crc ? *crc : Checksum(db, coll);
    out += *Encode(NamespaceHeader{db, coll, true, sum});
    out += terminatorBytes;
    return *this;
  }

  // The checksum of the namespace's documents written so far.
  int64_t Checksum(const std::string& db, const std::string& coll) {
    return std::bit_cast<int64_t>(crcs_[db + "." + coll].Sum());
  }

  // Raw bytes, for damaged streams.
  ArchiveWriter& Raw(std::string_view bytes) {
    out += bytes;
    return *this;
  }

  Prelude prelude;
  std::string out;

 private:
  std::map<std::string, Crc64> crcs_;
};

}  // namespace common::archive::testing
