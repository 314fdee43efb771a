#include "veskUpdater/unzip/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/format.h"

namespace vesk::unzip {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr size_t kEndLen = 22;
constexpr size_t kEnd64LocatorLen = 20;
constexpr size_t kEnd64Len = 56;
constexpr size_t kCentralHeaderLen = 46;
constexpr size_t kLocalHeaderLen = 30;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
// Deflate cannot produce more than 258 bytes from 2 bits of input.
constexpr uint64_t kMaxDeflateRatio = 1032;

base::Error ErrFormat(std::string_view why) {
  return base::NewError(base::Sprintf("zip: not a valid zip file: %s", why));
}

const base::Error& ErrChecksum() {
  static const base::Error e = base::NewError("zip: checksum error");
  return e;
}

// Little-endian fields of a byte buffer, read front to back.
class Fields {
 public:
  Fields(const char* p, size_t n) : p_(reinterpret_cast<const unsigned char*>(p)), n_(n) {}
  bool Has(size_t k) const { return n_ - at_ >= k; }
  uint16_t U16() { return static_cast<uint16_t>(Uint(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Uint(4)); }
  uint64_t U64() { return Uint(8); }
  std::string_view Bytes(size_t k) {
    std::string_view s(reinterpret_cast<const char*>(p_ + at_), k);
    at_ += k;
    return s;
  }
  void Skip(size_t k) { at_ += k; }

 private:
  uint64_t Uint(size_t k) {
    uint64_t v = 0;
    for (size_t i = 0; i < k; ++i) v |= static_cast<uint64_t>(p_[at_ + i]) << (8 * i);
    at_ += k;
    return v;
  }
  const unsigned char* p_;
  size_t n_;
  size_t at_ = 0;
};

bool UnixLike(uint16_t creator_version) {
  uint8_t host = static_cast<uint8_t>(creator_version >> 8);
  return host == 3 || host == 19;  // Unix, macOS
}

// Where the central directory lies and how many entries it claims.
struct Directory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t count = 0;
  uint64_t end = 0;  // the directory must end here (the first end record)
};

std::expected<Directory, base::Error> FindDirectory(sys::RandomAccessFile& file) {
  const uint64_t size = file.Size();
  if (size < kEndLen) return std::unexpected(ErrFormat("too short"));
  size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size, kEndLen + 0xffff));
  std::string tail(tail_len, '\0');
  if (base::Error err = file.ReadAt(size - tail_len, tail)) return std::unexpected(err);

  // The last end record whose comment ends inside the file.
  size_t at = std::string::npos;
  for (size_t i = tail_len - kEndLen + 1; i-- > 0;) {
    Fields f(tail.data() + i, kEndLen);
    if (f.U32() != kEndSig) continue;
    f.Skip(16);
    if (i + kEndLen + f.U16() <= tail_len) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return std::unexpected(ErrFormat("no end of central directory"));
  const uint64_t end_offset = size - tail_len + at;

  Fields f(tail.data() + at, kEndLen);
  f.Skip(4 + 2 + 2 + 2);
  Directory dir;
  dir.count = f.U16();
  dir.size = f.U32();
  dir.offset = f.U32();
  dir.end = end_offset;

  // A ZIP64 locator right before the end record points to the 64-bit one,
  // whose values replace the 16- and 32-bit fields.
  if (end_offset >= kEnd64LocatorLen) {
    char loc[kEnd64LocatorLen];
    if (base::Error err = file.ReadAt(end_offset - kEnd64LocatorLen, loc)) return std::unexpected(err);
    Fields lf(loc, sizeof loc);
    if (lf.U32() == kEnd64LocatorSig) {
      lf.Skip(4);
      uint64_t end64 = lf.U64();
      if (end64 > end_offset - kEnd64LocatorLen || end_offset - kEnd64LocatorLen - end64 < kEnd64Len) {
        return std::unexpected(ErrFormat("ZIP64 end record outside the file"));
      }
      char rec[kEnd64Len];
      if (base::Error err = file.ReadAt(end64, rec)) return std::unexpected(err);
      Fields rf(rec, sizeof rec);
      if (rf.U32() != kEnd64Sig) return std::unexpected(ErrFormat("bad ZIP64 end record"));
      rf.Skip(8 + 2 + 2 + 4 + 4 + 8);
      dir.count = rf.U64();
      dir.size = rf.U64();
      dir.offset = rf.U64();
      dir.end = end64;
    }
  }
  if (dir.offset > dir.end || dir.size > dir.end - dir.offset) {
    return std::unexpected(ErrFormat("central directory lies past the end of the file"));
  }
  if (dir.size > std::numeric_limits<size_t>::max() / 2) {  // a 32-bit process cannot hold it
    return std::unexpected(ErrFormat("central directory too large"));
  }
  if (dir.count > dir.size / kCentralHeaderLen) {
    return std::unexpected(
        ErrFormat(base::Sprintf("central directory claims %d entries in %d bytes", dir.count, dir.size)));
  }
  return dir;
}

std::expected<std::vector<Entry>, base::Error> ReadDirectory(sys::RandomAccessFile& file, const Directory& dir) {
  std::string buf(static_cast<size_t>(dir.size), '\0');
  if (base::Error err = file.ReadAt(dir.offset, buf)) return std::unexpected(err);
  Fields f(buf.data(), buf.size());
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(dir.count));
  for (uint64_t i = 0; i < dir.count; ++i) {
    if (!f.Has(kCentralHeaderLen) || f.U32() != kCentralHeaderSig) {
      return std::unexpected(ErrFormat("bad central directory header"));
    }
    Entry e;
    uint16_t creator = f.U16();
    f.Skip(2);  // version needed
    e.flags = f.U16();
    e.method = f.U16();
    f.Skip(4);  // time, date
    e.crc32 = f.U32();
    uint32_t csize = f.U32();
    uint32_t usize = f.U32();
    uint16_t name_len = f.U16();
    uint16_t extra_len = f.U16();
    uint16_t comment_len = f.U16();
    f.Skip(2 + 2);  // disk, internal attributes
    uint32_t external = f.U32();
    uint32_t offset = f.U32();
    if (!f.Has(size_t{name_len} + extra_len + comment_len)) {
      return std::unexpected(ErrFormat("central directory header cut short"));
    }
    e.name = std::string(f.Bytes(name_len));
    e.compressed_size = csize;
    e.uncompressed_size = usize;
    e.local_header_offset = offset;

    // ZIP64 extra field: the 64-bit values of the fields set to all ones, in
    // this order.
    Fields extra(f.Bytes(extra_len).data(), extra_len);
    bool need_usize = usize == 0xffffffff, need_csize = csize == 0xffffffff, need_offset = offset == 0xffffffff;
    while (extra.Has(4)) {
      uint16_t id = extra.U16();
      uint16_t len = extra.U16();
      if (!extra.Has(len)) return std::unexpected(ErrFormat("extra field cut short"));
      Fields body(extra.Bytes(len).data(), len);
      if (id != kZip64ExtraId) continue;
      if (need_usize && body.Has(8)) e.uncompressed_size = body.U64(), need_usize = false;
      if (need_csize && body.Has(8)) e.compressed_size = body.U64(), need_csize = false;
      if (need_offset && body.Has(8)) e.local_header_offset = body.U64(), need_offset = false;
    }
    if (need_usize || need_csize || need_offset) {
      return std::unexpected(ErrFormat(base::Sprintf("entry %q lacks its ZIP64 sizes", e.name)));
    }
    f.Skip(comment_len);
    e.mode = ModeFromAttributes(creator, external, e.name);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Every entry's data must fit before the directory without sharing bytes
// with another entry, and its declared size must be one its data can give,
// so a damaged or hostile file fails here, before anything is extracted.
base::Error CheckExtents(const std::vector<Entry>& entries, uint64_t directory_offset) {
  std::vector<const Entry*> by_offset;
  by_offset.reserve(entries.size());
  for (const Entry& e : entries) {
    if (e.compressed_size > directory_offset || e.local_header_offset > directory_offset - e.compressed_size ||
        directory_offset - e.compressed_size - e.local_header_offset < kLocalHeaderLen) {
      return ErrFormat(base::Sprintf("entry %q lies past the end of its data", e.name));
    }
    bool encrypted = e.flags & kFlagEncrypted;
    if (e.method == kStored && !encrypted && e.compressed_size != e.uncompressed_size) {
      return ErrFormat(base::Sprintf("stored entry %q has %d bytes but declares %d", e.name, e.compressed_size,
                                     e.uncompressed_size));
    }
    if (e.method == kDeflated && e.uncompressed_size / kMaxDeflateRatio > e.compressed_size) {
      return ErrFormat(base::Sprintf("entry %q declares %d bytes, more than %d compressed bytes can hold", e.name,
                                     e.uncompressed_size, e.compressed_size));
    }
    by_offset.push_back(&e);
  }
  std::sort(by_offset.begin(), by_offset.end(),
            [](const Entry* a, const Entry* b) { return a->local_header_offset < b->local_header_offset; });
  for (size_t i = 1; i < by_offset.size(); ++i) {
    const Entry& prev = *by_offset[i - 1];
    if (prev.local_header_offset + kLocalHeaderLen + prev.compressed_size > by_offset[i]->local_header_offset) {
      return ErrFormat(base::Sprintf("entries %q and %q overlap", prev.name, by_offset[i]->name));
    }
  }
  return {};
}

// Reads an entry's data and checks its size and CRC-32 at the end. Kinds
// differ only in how they turn data into content.
class EntryReader : public base::ReadCloser {
 public:
  EntryReader(std::shared_ptr<sys::RandomAccessFile> file, const Entry& entry, uint64_t data_offset)
      : file_(std::move(file)),
        name_(entry.name),
        want_crc_(entry.crc32),
        left_(entry.uncompressed_size),
        data_at_(data_offset),
        data_left_(entry.compressed_size) {}

  base::IoResult Read(std::span<char> buf) override {
    if (done_) return {0, final_};
    if (buf.empty()) return {0, {}};
    base::IoResult res = Produce(buf);
    crc_ = ::crc32_z(crc_, reinterpret_cast<const Bytef*>(buf.data()), res.n);
    if (base::Is(res.err, base::ErrEOF())) {
      if (left_ > 0) {
        Finish(base::Errorf("zip: %q: %v", name_, base::ErrUnexpectedEOF()));
      } else if (crc_ != want_crc_) {
        Finish(base::Errorf("%v in %q", ErrChecksum(), name_));
      } else {
        Finish(base::ErrEOF());
      }
    } else if (res.err) {
      Finish(res.err);
    }
    if (res.n > 0) return {res.n, {}};
    return {0, done_ ? final_ : base::ErrUnexpectedEOF()};
  }

  base::Error Close() override {
    if (closed_) return base::ErrClosed();
    closed_ = true;
    file_.reset();
    return {};
  }

 protected:
  // Fills at most min(buf, left_) bytes of content; EOF when the content
  // ends. Counts what it gives in left_.
  virtual base::IoResult Produce(std::span<char> buf) = 0;

  base::Error ReadData(std::span<char> buf) {
    if (base::Error err = file_->ReadAt(data_at_, buf)) return err;
    data_at_ += buf.size();
    data_left_ -= buf.size();
    return {};
  }

  void Finish(base::Error err) {
    done_ = true;
    final_ = std::move(err);
  }

  std::shared_ptr<sys::RandomAccessFile> file_;
  std::string name_;
  uint32_t want_crc_;
  uLong crc_ = 0;
  uint64_t left_;       // content bytes still due
  uint64_t data_at_;    // next data byte in the file
  uint64_t data_left_;  // data bytes not read yet
  bool done_ = false;
  bool closed_ = false;
  base::Error final_;
};

class StoredReader : public EntryReader {
 public:
  using EntryReader::EntryReader;

 protected:
  base::IoResult Produce(std::span<char> buf) override {
    if (left_ == 0) return {0, base::ErrEOF()};
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    if (base::Error err = ReadData(buf.subspan(0, n))) return {0, err};
    left_ -= n;
    return {n, {}};
  }
};

class DeflateReader : public EntryReader {
 public:
  DeflateReader(std::shared_ptr<sys::RandomAccessFile> file, const Entry& entry, uint64_t data_offset)
      : EntryReader(std::move(file), entry, data_offset) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = ::inflateInit2(&z_, -MAX_WBITS) == Z_OK;
  }
  ~DeflateReader() override {
    if (ok_) ::inflateEnd(&z_);
  }

 protected:
  base::IoResult Produce(std::span<char> buf) override {
    if (!ok_) return {0, base::NewError("zip: cannot start inflating")};
    char spare;  // one byte to learn whether the stream goes on past left_
    for (;;) {
      if (z_.avail_in == 0 && data_left_ > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof in_, data_left_));
        if (base::Error err = ReadData(std::span<char>(in_, n))) return {0, err};
        z_.next_in = reinterpret_cast<Bytef*>(in_);
        z_.avail_in = static_cast<uInt>(n);
      }
      size_t room = static_cast<size_t>(std::min<uint64_t>({buf.size(), left_, 1u << 30}));
      char* out = room > 0 ? buf.data() : &spare;
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = static_cast<uInt>(room > 0 ? room : 1);
      uInt before = z_.avail_out;
      int rc = ::inflate(&z_, Z_NO_FLUSH);
      size_t got = before - z_.avail_out;
      if (room == 0 && got > 0) {
        return {0, base::NewError(base::Sprintf("zip: %q is longer than its declared size", name_))};
      }
      left_ -= got;
      if (rc == Z_STREAM_END) return {got, got > 0 ? base::Error{} : base::ErrEOF()};
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return {got, base::NewError(base::Sprintf("zip: %q: deflate data: %s", name_, z_.msg ? z_.msg : "invalid"))};
      }
      if (got > 0) return {got, {}};
      if (z_.avail_in == 0 && data_left_ == 0) return {0, base::ErrEOF()};  // ran out of data
    }
  }

 private:
  z_stream z_;
  bool ok_ = false;
  char in_[64 * 1024];
};

}  // namespace

Mode ModeFromAttributes(uint16_t creator_version, uint32_t external_attrs, std::string_view name, paths::Rules rules) {
  Mode m;
  uint32_t unix_mode = external_attrs >> 16;
  const bool unix_bits = UnixLike(creator_version) && unix_mode != 0;
  if (unix_bits) {
    uint32_t type = unix_mode & 0170000;
    m.dir = type == 0040000;
    m.symlink = type == 0120000;
    m.perm = unix_mode & 0777;
  } else {
    m.dir = external_attrs & 0x10;
    m.perm = 0666;
    if (external_attrs & 0x01) m.perm &= ~0222u;
  }
  // Zips made on DOS and Windows hosts often mark folders by the name alone,
  // some with a trailing "\": a separator on Windows, where the entry is
  // extracted as the folder it names; elsewhere "\" is part of a name.
  if (!name.empty() && paths::IsSeparator(name.back(), rules)) {
    m.dir = true;
    m.symlink = false;
  }
  if (m.dir) {
    // Windows does not honour the read-only bit on folders (its tools use it
    // to mark customised ones); and whatever the bits, the entries inside
    // are written after the folder, so its owner must enter and write it.
    if (!unix_bits) m.perm = 0777;
    m.perm |= 0700;
  }
  return m;
}

std::expected<std::unique_ptr<ZipReader>, base::Error> ZipReader::Open(const std::string& path) {
  auto file = sys::RandomAccessFile::Open(path);
  if (!file) return std::unexpected(file.error());
  std::shared_ptr<sys::RandomAccessFile> shared = std::move(*file);
  auto dir = FindDirectory(*shared);
  if (!dir) return std::unexpected(dir.error());
  auto entries = ReadDirectory(*shared, *dir);
  if (!entries) return std::unexpected(entries.error());
  if (base::Error err = CheckExtents(*entries, dir->offset)) return std::unexpected(err);
  return std::make_unique<ZipReader>(std::move(shared), dir->offset, std::move(*entries));
}

std::expected<std::unique_ptr<base::ReadCloser>, base::Error> ZipReader::OpenEntry(const Entry& entry) {
  if (!file_) return std::unexpected(base::ErrClosed());
  if (entry.flags & kFlagEncrypted) {
    return std::unexpected(base::NewError(base::Sprintf("zip: %q is encrypted, which is not supported", entry.name)));
  }
  if (entry.method != kStored && entry.method != kDeflated) {
    return std::unexpected(base::NewError(
        base::Sprintf("zip: %q uses compression method %d, which is not supported", entry.name, entry.method)));
  }
  char header[kLocalHeaderLen];
  if (base::Error err = file_->ReadAt(entry.local_header_offset, header)) return std::unexpected(err);
  Fields f(header, sizeof header);
  if (f.U32() != kLocalHeaderSig)
    return std::unexpected(ErrFormat(base::Sprintf("bad local header of %q", entry.name)));
  f.Skip(22);
  uint64_t name_len = f.U16();
  uint64_t extra_len = f.U16();
  uint64_t data_offset = entry.local_header_offset + kLocalHeaderLen + name_len + extra_len;
  if (data_offset > directory_offset_ || entry.compressed_size > directory_offset_ - data_offset) {
    return std::unexpected(ErrFormat(base::Sprintf("entry %q lies past the end of its data", entry.name)));
  }
  if (entry.method == kStored) return std::make_unique<StoredReader>(file_, entry, data_offset);
  return std::make_unique<DeflateReader>(file_, entry, data_offset);
}

base::Error ZipReader::Close() {
  if (!file_) return base::ErrClosed();
  base::Error err = file_->Close();
  file_.reset();
  return err;
}

}  // namespace vesk::unzip
