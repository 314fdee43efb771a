// A reader of zip files: the central directory (with its ZIP64 forms), and
// each entry's content, stored or deflated, checked against the recorded
// CRC-32 and size when it ends.
//
// Open checks the whole directory against the file before anything is
// read from an entry: every entry's data must lie before the directory, no
// two entries may share data, and no deflated entry may declare more bytes
// than its compressed data can produce. Encrypted entries and methods other
// than stored (0) and deflate (8) are refused when the entry is opened.
// Not thread-safe; entry streams share the reader's file and must be closed
// before the reader.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "veskUpdater/paths/paths.h"
#include "veskUpdater/sys/sys.h"

namespace vesk::unzip {

// What an entry's attributes say it is.
struct Mode {
  bool dir = false;
  bool symlink = false;
  uint32_t perm = 0;  // rwx bits, 0777 at most
  bool operator==(const Mode&) const = default;
};

// The mode recorded by the entry's creator: from the high 16 bits of the
// external attributes for a Unix-like creator (when it set them), otherwise
// from the DOS bits: a file is 0666, or 0444 when read-only (0x01); a folder
// (0x10) is 0777. A name ending in a separator of the rules ("/", and under
// the Windows rules "\" too) is a folder whatever the bits say, and every
// folder gets its owner's rwx bits, so its entries can be written.
Mode ModeFromAttributes(uint16_t creator_version, uint32_t external_attrs, std::string_view name,
                        paths::Rules rules = paths::kNative);

struct Entry {
  std::string name;  // as recorded, "/"-separated
  Mode mode;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
};

class ZipReader {
 public:
  // "zip: not a valid zip file" and the like, or the file's open error.
  static std::expected<std::unique_ptr<ZipReader>, base::Error> Open(const std::string& path);

  // In central-directory order.
  const std::vector<Entry>& Entries() const { return entries_; }

  // The entry's content. Its Read ends with EOF after exactly the declared
  // size with a matching CRC-32, or fails: "zip: checksum error",
  // "zip: ... is longer than its declared size", unexpected EOF when the data
  // ends early. Never returns bytes beyond the declared size.
  std::expected<std::unique_ptr<base::ReadCloser>, base::Error> OpenEntry(const Entry& entry);

  base::Error Close();

  ZipReader(std::shared_ptr<sys::RandomAccessFile> file, uint64_t directory_offset, std::vector<Entry> entries)
      : file_(std::move(file)), directory_offset_(directory_offset), entries_(std::move(entries)) {}

 private:
  std::shared_ptr<sys::RandomAccessFile> file_;
  uint64_t directory_offset_;  // where entry data must end
  std::vector<Entry> entries_;
};

}  // namespace vesk::unzip
