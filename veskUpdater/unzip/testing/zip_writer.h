// A small zip writer for tests: stored or deflated entries with any name,
// creator, attributes and flags, and recorded CRC-32 and sizes that may be
// set to lie, so tests build the exact (also broken) files they need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::unzip::testing {

struct ZipEntrySpec {
  std::string name;
  std::string content;
  uint16_t method = 0;                // 0 stored, 8 deflated (others: content as is)
  uint16_t creator_version = 3 << 8;  // Unix
  uint32_t external_attrs = 0100644u << 16;
  uint16_t flags = 0;
  std::optional<uint32_t> crc32;              // recorded CRC instead of the real one
  std::optional<uint64_t> uncompressed_size;  // recorded size instead of the real one
  std::optional<uint64_t> compressed_size;
};

ZipEntrySpec UnixFile(std::string name, std::string content, uint32_t perm = 0644, uint16_t method = 8);
ZipEntrySpec UnixDir(std::string name, uint32_t perm = 0755);
ZipEntrySpec UnixLink(std::string name, std::string target);
// An entry made on an MS-DOS host: attrs are the DOS attribute bits
// (0x01 read-only, 0x10 folder, 0x20 archive), stored.
ZipEntrySpec DosEntry(std::string name, std::string content, uint32_t attrs);

struct ZipOptions {
  bool zip64 = false;                           // ZIP64 end records and extra fields
  std::optional<uint64_t> recorded_count;       // entries claimed by the end record
  std::optional<uint64_t> recorded_dir_offset;  // where the end record says the directory is
  std::string comment;
};

// The bytes of a zip file holding the entries in this order.
std::string BuildZip(const std::vector<ZipEntrySpec>& entries, const ZipOptions& options = {});

// Writes bytes to path; aborts the test run on failure.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace vesk::unzip::testing
