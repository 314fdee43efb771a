/*
 * Builds zip archives in memory from entry descriptions. BuildZip walks the entries once, writing
 * each local header and its data to the output while collecting the matching directory record in a
 * second string, then appends that directory and the end records. Overrides in an entry or the
 * options change only what the headers record, not the data written. Failures of compression or of
 * writing the file abort the process.
 */
#include "veskUpdater/unzip/testing/zip_writer.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vesk::unzip::testing {
namespace {

// Appends the low bytes of v, least significant first, as zip stores numbers, and drops the rest:
// 0x1234 in 2 bytes becomes 34 12 in hex.
void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string Deflate(const std::string& in) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // Negative window bits give a raw deflate stream without zlib's header and checksum, the form
  // that zip entries hold.
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // One call must finish the stream, which the room taken from deflateBound allows.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

ZipEntrySpec UnixFile(std::string name, std::string content, uint32_t perm, uint16_t method) {
  ZipEntrySpec e;
  e.name = std::move(name);
  e.content = std::move(content);
  e.method = method;
  // The Unix mode sits in the upper 16 bits; 0100000 marks a regular file, so perm 0644 records
  // mode 0100644.
  e.external_attrs = (0100000u | perm) << 16;
  return e;
}

// The name is used as given, so the '/' that usually ends a folder's name has to come from the
// caller.
ZipEntrySpec UnixDir(std::string name, uint32_t perm) {
  ZipEntrySpec e;
  e.name = std::move(name);
  e.external_attrs = (0040000u | perm) << 16;
  return e;
}

ZipEntrySpec UnixLink(std::string name, std::string target) {
  ZipEntrySpec e;
  e.name = std::move(name);
  // A Unix link is an entry whose content is the target path.
  e.content = std::move(target);
  e.external_attrs = 0120777u << 16;
  return e;
}

ZipEntrySpec DosEntry(std::string name, std::string content, uint32_t attrs) {
  ZipEntrySpec e;
  e.name = std::move(name);
  e.content = std::move(content);
  // Host 0 tells readers to take external_attrs as DOS bits instead of a Unix mode.
  e.creator_version = 0;
  e.external_attrs = attrs;
  return e;
}

std::string BuildZip(const std::vector<ZipEntrySpec>& entries, const ZipOptions& options) {
  std::string out;
  std::string dir;
  for (const ZipEntrySpec& e : entries) {
    std::string data = e.method == 8 ? Deflate(e.content) : e.content;
    uint32_t crc = e.crc32.value_or(
        static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(e.content.data()), e.content.size())));
    uint64_t usize = e.uncompressed_size.value_or(e.content.size());
    uint64_t csize = e.compressed_size.value_or(data.size());
    // Taken before the local header is appended, since the directory record must point to where
    // that header starts.
    uint64_t offset = out.size();

    std::string zip64_extra;
    if (options.zip64) {
      Put(zip64_extra, 0x0001, 2);
      Put(zip64_extra, 24, 2);
      // The uncompressed size comes first here, whereas the headers below put the compressed size
      // first.
      Put(zip64_extra, usize, 8);
      Put(zip64_extra, csize, 8);
      Put(zip64_extra, offset, 8);
    }
    // All ones sends the reader to the ZIP64 extra field for the real value.
    uint32_t small_usize = options.zip64 ? 0xffffffff : static_cast<uint32_t>(usize);
    uint32_t small_csize = options.zip64 ? 0xffffffff : static_cast<uint32_t>(csize);
    uint32_t small_offset = options.zip64 ? 0xffffffff : static_cast<uint32_t>(offset);
    uint16_t version = options.zip64 ? 45 : 20;

    Put(out, 0x04034b50, 4);
    Put(out, version, 2);
    Put(out, e.flags, 2);
    Put(out, e.method, 2);
    Put(out, 0, 4);  // time, date
    Put(out, crc, 4);
    Put(out, small_csize, 4);
    Put(out, small_usize, 4);
    Put(out, e.name.size(), 2);
    Put(out, zip64_extra.size(), 2);
    out += e.name;
    out += zip64_extra;
    out += data;

    Put(dir, 0x02014b50, 4);
    // The host is in the upper byte and the version in the lower: (3 << 8) | 20 is 0x0314.
    Put(dir, e.creator_version | version, 2);
    Put(dir, version, 2);
    Put(dir, e.flags, 2);
    Put(dir, e.method, 2);
    Put(dir, 0, 4);
    Put(dir, crc, 4);
    Put(dir, small_csize, 4);
    Put(dir, small_usize, 4);
    Put(dir, e.name.size(), 2);
    Put(dir, zip64_extra.size(), 2);
    Put(dir, 0, 2);  // comment
    Put(dir, 0, 2);  // disk
    Put(dir, 0, 2);  // internal attributes
    Put(dir, e.external_attrs, 4);
    Put(dir, small_offset, 4);
    dir += e.name;
    dir += zip64_extra;
  }
  // Must be read before dir is appended, while out still ends where the directory begins.
  uint64_t dir_offset = options.recorded_dir_offset.value_or(out.size());
  uint64_t count = options.recorded_count.value_or(entries.size());
  // With 500 bytes of entries and 120 of directory, the ZIP64 end record starts at 620, which its
  // locator records below.
  uint64_t end64_offset = out.size() + dir.size();
  out += dir;
  if (options.zip64) {
    Put(out, 0x06064b50, 4);
    // Counts what follows this field in the record: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8 = 44.
    Put(out, 44, 8);
    Put(out, 45, 2);
    Put(out, 45, 2);
    Put(out, 0, 4);
    Put(out, 0, 4);
    Put(out, count, 8);
    Put(out, count, 8);
    Put(out, dir.size(), 8);
    Put(out, dir_offset, 8);
    Put(out, 0x07064b50, 4);
    Put(out, 0, 4);
    Put(out, end64_offset, 8);
    Put(out, 1, 4);
  }
  Put(out, 0x06054b50, 4);
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, options.zip64 ? 0xffff : count, 2);
  Put(out, options.zip64 ? 0xffff : count, 2);
  Put(out, options.zip64 ? 0xffffffff : dir.size(), 4);
  Put(out, options.zip64 ? 0xffffffff : dir_offset, 4);
  Put(out, options.comment.size(), 2);
  out += options.comment;
  return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // fclose is checked too, because buffered bytes may fail to reach the disk only then.
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace vesk::unzip::testing
