/*
 * Turns dump files on disk and standard input into byte streams that report how far they have been
 * read, and answers questions about paths and directories. For a disk file, Open builds a stack of
 * readers, with a gunzip layer when the file is compressed, and Read, Close and Pos then work on
 * that stack, so Open has to succeed before the first Read. The path functions work on text alone.
 * StatPath and actualPath bring in the file system: newActualPath makes the top entry, and ReadDir
 * makes children that hold a shared pointer to their parent.
 */
#include "zarvorestore/filepath.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/fspath.h"
#include "base/gzip.h"

namespace zarvorestore {

namespace fs = std::filesystem;

base::IoResult posTrackingReader::Read(std::span<char> buf) {
  base::IoResult r = stream_->Read(buf);
  // Bytes delivered together with an error still count. Relaxed order is enough because the
  // counter publishes no other data to the thread that calls Pos.
  pos_.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
  return r;
}

base::Error mixedPosTrackingReader::Close() {
  if (base::Error err = readHolder_->Close()) return err;
  return posHolder_->Close();
}

base::Error wrappedReadCloser::Close() {
  if (base::Error err = outer_->Close()) return err;
  return inner_->Close();
}

const base::Error& ErrInvalidWrite() {
  // One shared object, built on the first call, so callers can hold the reference and compare a
  // returned error with it through base::Is.
  static const base::Error err = base::NewError("invalid argument");
  return err;
}

namespace {

// A gzip reader that owns nothing and may be stacked over a tracker.
std::unique_ptr<base::ReadCloser> gunzip(base::Reader& src) {
  // The result reads from src by reference, so src has to outlive it. Both callers hand the pair
  // to a holder that destroys the outer reader first.
  return std::make_unique<base::GzipReader>(src);
}

}  // namespace

base::Error realBSONFile::Open() {
  if (path_.empty()) return base::Errorf("error reading BSON file for %v", intent_->Namespace());
  auto f = base::File::Open(path_);
  if (!f) return base::Errorf("error reading BSON file %v: %v", path_, f.error());
  auto tracker = std::make_unique<posTrackingReader>(std::move(*f));
  if (!gzip_) {
    reader_ = std::move(tracker);
    return {};
  }
  // Two counters are stacked here: the inner one sees compressed bytes as gunzip pulls them from
  // the file, the outer one sees the decompressed bytes. The holder reads through the outer and
  // takes Pos from the inner. Moving the tracker's unique_ptr leaves the object in place, so the
  // reference inside gunzip stays valid.
  auto decompressed = std::make_unique<posTrackingReader>(gunzip(*tracker));
  reader_ = std::make_unique<mixedPosTrackingReader>(std::move(decompressed), std::move(tracker));
  return {};
}

base::IoResult realBSONFile::Read(std::span<char> buf) {
  // Covers a file that was not opened or whose Open failed. Close leaves reader_ set, so Pos still
  // answers after closing.
  if (!reader_) return {0, base::ErrClosed()};
  return reader_->Read(buf);
}

base::Error realBSONFile::Close() {
  if (!reader_) return base::ErrClosed();
  return reader_->Close();
}

base::Error realMetadataFile::Open() {
  if (path_.empty()) return base::Errorf("error reading metadata for %v", intent_->Namespace());
  auto f = base::File::Open(path_);
  if (!f) return base::Errorf("error reading metadata %v: %v", path_, f.error());
  if (!gzip_) {
    stream_ = std::move(*f);
    return {};
  }
  // Held through the base type so that gunzip can read from it and wrappedReadCloser can then own
  // it below the decompressor.
  std::unique_ptr<base::ReadCloser> file = std::move(*f);
  auto outer = gunzip(*file);
  stream_ = std::make_unique<wrappedReadCloser>(std::move(outer), std::move(file));
  return {};
}

base::IoResult realMetadataFile::Read(std::span<char> buf) {
  if (!stream_) return {0, base::ErrClosed()};
  base::IoResult r = stream_->Read(buf);
  // Counted above the whole stack, after any gunzip layer, which is why a compressed metadata file
  // reports decompressed bytes, unlike a data file.
  pos_.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
  return r;
}

base::Error realMetadataFile::Close() {
  if (!stream_) return base::ErrClosed();
  return stream_->Close();
}

base::IoResult stdinFile::Read(std::span<char> buf) {
  // in_ becomes null in Close, so later reads fail here without touching the underlying stream.
  if (!in_) return {0, base::ErrClosed()};
  base::IoResult r = in_->Read(buf);
  pos_.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
  return r;
}

// ---- path rules ----

namespace path {

namespace {

// Under Posix rules a backslash is an ordinary name character, so "a\b.bson" is a single
// component.
bool isSep(char c, Style s) { return c == '/' || (s == Style::Windows && c == '\\'); }
char sep(Style s) { return s == Style::Windows ? '\\' : '/'; }

// Where the component starting at i ends (at a separator or the end).
size_t componentEnd(std::string_view p, size_t i, Style s) {
  while (i < p.size() && !isSep(p[i], s)) ++i;
  return i;
}

// The volume with its separators written the system's way.
std::string volumeOf(std::string_view p, Style s) {
  // Under Posix rules the volume is empty and the loop has nothing to do. Under Windows rules
  // "//host/share/x" yields "\\host\share".
  std::string v(p.substr(0, VolumeLen(p, s)));
  for (char& c : v) {
    if (c == '/') c = '\\';
  }
  return v;
}

}  // namespace

size_t VolumeLen(std::string_view p, Style s) {
  if (s != Style::Windows) return 0;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.size() >= 2 && p[1] == ':' && letter(p[0])) return 2;
  // A share needs exactly two leading separators followed by a name. "\abs" and "\\\x" have no
  // volume.
  if (p.size() < 3 || !isSep(p[0], s) || !isSep(p[1], s) || isSep(p[2], s)) return 0;
  size_t i = componentEnd(p, 2, s);
  std::string_view first = p.substr(2, i - 2);
  if (first == "?" || first == ".") {
    // A device or long path: \\?\C: or \\?\UNC\host\share.
    if (i >= p.size()) return i;
    // For "\\?\C:\dump" the first component ends at 3 and this one at 6, so the volume is
    // "\\?\C:".
    size_t j = componentEnd(p, i + 1, s);
    std::string_view next = p.substr(i + 1, j - i - 1);
    if (next.size() == 3 && (next[0] == 'U' || next[0] == 'u') && (next[1] == 'N' || next[1] == 'n') &&
        (next[2] == 'C' || next[2] == 'c')) {
      if (j >= p.size()) return j;
      // After UNC the host and the share belong to the volume as well: "\\?\UNC\host\share\d" has
      // j = 7, host = 12 and a volume of 18 characters. A path that stops early is all volume.
      size_t host = componentEnd(p, j + 1, s);
      if (host >= p.size()) return host;
      return componentEnd(p, host + 1, s);
    }
    return j;
  }
  // \\host\share
  if (i >= p.size()) return i;
  return componentEnd(p, i + 1, s);
}

std::string Clean(std::string_view p, Style s) {
  size_t vlen = VolumeLen(p, s);
  std::string vol = volumeOf(p, s);
  p.remove_prefix(vlen);
  // A drive with no path ("C:") is that drive's current directory; any other
  // volume alone is its own root.
  if (p.empty() && !vol.empty()) return vol.size() == 2 ? vol + "." : vol + sep(s);
  if (p.empty()) return ".";
  // Judged after the volume is gone: "Y:\a" is rooted, while "Y:a" is relative to the drive's
  // current directory.
  bool rooted = isSep(p[0], s);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && isSep(p[i], s)) ++i;
    size_t start = i;
    i = componentEnd(p, i, s);
    std::string_view part = p.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the name before it, but not another "..", so "../../a" keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // Nothing lies above a root, so "\abs\..\..\x.bson" becomes "\x.bson". A relative path keeps
      // its leading "..".
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = vol;
  if (rooted) out += sep(s);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep(s);
    out += parts[k];
  }
  // Everything cancelled out, as in "a/..", and an empty result would not name the current
  // directory.
  if (out == vol) out += '.';
  return out.empty() ? "." : out;
}

std::string Join(std::string_view dir, std::string_view name, Style s) {
  // Clean would turn an empty path into ".", so two empty parts are answered before it is reached.
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return Clean(name, s);
  std::string joined(dir);
  // "C:" + "x" stays drive-relative: "C:x", not "C:\x".
  if (!(VolumeLen(dir, s) == 2 && dir.size() == 2)) joined += sep(s);
  joined += name;
  return Clean(joined, s);
}

std::string Dir(std::string_view p, Style s) {
  size_t vlen = VolumeLen(p, s);
  size_t i = p.size();
  while (i > vlen && !isSep(p[i - 1], s)) --i;
  // The slice keeps its last separator, so "/x.bson" gives "/" and not ".". The input is not
  // cleaned first: "dump/" gives "dump", since the name after the separator is empty.
  std::string dir = Clean(p.substr(vlen, i - vlen), s);
  if (vlen == 0) return dir;
  std::string vol = volumeOf(p, s);
  // The parent of an entry at a share's root is the share root itself.
  if (dir == "." && vlen > 2) return vol + sep(s);
  return vol + dir;
}

std::string Base(std::string_view p, Style s) {
  if (p.empty()) return ".";
  while (p.size() > 1 && isSep(p.back(), s)) p.remove_suffix(1);
  p.remove_prefix(VolumeLen(p, s));
  // Only a root or a bare volume is left. "Y:\" was first stripped to "Y:" and then lost its
  // volume, so it yields a single separator.
  if (p.empty() || (p.size() == 1 && isSep(p[0], s))) return std::string(1, sep(s));
  size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1], s)) --i;
  std::string_view b = p.substr(i);
  return b.empty() ? "." : std::string(b);
}

}  // namespace path

// ---- the file-system view ----

namespace {

base::Error statError(const std::string& p, const std::error_code& ec) {
  int e = ec.category() == std::generic_category() || ec.category() == std::system_category()
              ? ec.value()
              : EIO;
  return base::PathError("stat", p, e);
}

}  // namespace

std::expected<FileInfo, base::Error> StatPath(const std::string& p) {
  std::error_code ec;
  // Paths are UTF-8; FsPath makes them reach the system whole on Windows too.
  fs::file_status st = fs::status(base::FsPath(p), ec);
  // A status that reports no error but also no existing file is turned into a not-found error, so
  // a success means the entry existed when asked.
  if (ec || !fs::exists(st)) return std::unexpected(statError(p, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  FileInfo info{path::Base(p), 0, fs::is_directory(st)};
  if (fs::is_regular_file(st)) {
    auto size = fs::file_size(base::FsPath(p), ec);
    // A failed size query does not fail the call; the size stays 0, as it does for anything but a
    // regular file.
    if (!ec) info.size = static_cast<int64_t>(size);
  }
  return info;
}

std::string actualPath::Path() const {
  if (empty_) return "";
  return path::Join(path_, info_.name);
}

bool actualPath::IsDir() const {
  if (empty_) return false;
  // Asks the file system again on each call and ignores the stored info_.dir, so an entry that has
  // vanished is no directory.
  auto info = StatPath(Path());
  return info && info->dir;
}

std::expected<DirLikePtr, base::Error> actualPath::Stat() const {
  if (empty_) return std::unexpected(base::NewError("stat : no such file or directory"));
  auto info = StatPath(Path());
  if (!info) return std::unexpected(info.error());
  // Keeps the name the entry was listed under, so the new object has the same Path as this one.
  info->name = info_.name;
  return std::make_shared<actualPath>(std::move(*info), path_, parent_);
}

std::expected<std::vector<DirLikePtr>, base::Error> actualPath::ReadDir() const {
  if (empty_) return std::unexpected(base::NewError("open : no such file or directory"));
  std::string dir = Path();
  std::error_code ec;
  fs::directory_iterator it(base::FsPath(dir), ec);
  if (ec) return std::unexpected(base::PathError("open", dir, ec.value()));
  std::vector<FileInfo> infos;
  // When increment fails, the iterator becomes the end iterator and the loop stops; the check
  // after the loop tells that apart from a complete listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    FileInfo info{base::PathText(e.path().filename()), 0, false};
    // Separate from ec, so an entry that cannot be examined is still listed, with default values,
    // and does not fail the whole listing.
    std::error_code eec;
    info.dir = e.is_directory(eec);
    if (e.is_regular_file(eec)) {
      auto size = e.file_size(eec);
      if (!eec) info.size = static_cast<int64_t>(size);
    }
    infos.push_back(std::move(info));
  }
  if (ec) return std::unexpected(base::PathError("readdirent", dir, ec.value()));
  // Directory iteration has no defined order. Comparing bytes puts "Alpha.txt" before "b.bson".
  std::sort(infos.begin(), infos.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  // Needs this object to be owned by a shared_ptr, otherwise shared_from_this throws. Children
  // keep their parent alive, and the parent holds no pointer back, so no cycle forms.
  auto self = std::const_pointer_cast<actualPath>(shared_from_this());
  std::vector<DirLikePtr> out;
  out.reserve(infos.size());
  for (auto& info : infos) out.push_back(std::make_shared<actualPath>(std::move(info), dir, self));
  return out;
}

std::expected<std::shared_ptr<actualPath>, base::Error> newActualPath(const std::string& dir) {
  auto info = StatPath(dir);
  if (!info) return std::unexpected(info.error());
  // Clean comes first because Dir("dump/") is "dump", which would make Path "dump/dump"; cleaned,
  // the holder is ".".
  std::string holder = path::Dir(path::Clean(dir));
  std::shared_ptr<actualPath> parent;
  if (auto pinfo = StatPath(holder)) {
    parent = std::make_shared<actualPath>(std::move(*pinfo), path::Dir(holder), nullptr);
  } else {
    // An unreadable holder gives an empty view, not a null pointer, so Parent() of the target can
    // be called on. The parent made above, in contrast, has a null parent itself.
    parent = std::make_shared<actualPath>();
  }
  return std::make_shared<actualPath>(std::move(*info), holder, parent);
}

}  // namespace zarvorestore
