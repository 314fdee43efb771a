#include "veskUpdater/unzip/unzip.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/format.h"
#include "base/windows_names.h"
#include "veskUpdater/paths/paths.h"
#include "veskUpdater/sys/sys.h"
#include "veskUpdater/unzip/zip_reader.h"

namespace vesk::unzip {
namespace {

constexpr paths::Rules kRules = paths::kNative;

// A close that fails may have lost data already reported as written; the
// run cannot tell what is on disk, so it ends at once.
void ExitOnCloseError(const base::Error& err) {
  if (!err) return;
  std::string line = err.Text() + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

void CloseOrExit(base::Closer& c) { ExitOnCloseError(c.Close()); }

// The first element of an entry name that Windows takes for a device, or
// "". Both separators count: the bundle is meant for Windows, where "NUL",
// "aux.txt" or a folder "COM1" name the device instead of a file.
std::string_view DeviceElement(std::string_view name) {
  while (!name.empty()) {
    size_t end = name.find_first_of("/\\");
    std::string_view element = name.substr(0, end);
    if (base::IsWindowsDeviceName(element)) return element;
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return {};
}

class Extractor {
 public:
  explicit Extractor(std::string dest) : dest_(std::move(dest)) {}

  base::Error Extract(ZipReader& zip, const Entry& entry) {
    auto stream = zip.OpenEntry(entry);
    if (!stream) return stream.error();
    base::Error err = ExtractFrom(**stream, entry);
    CloseOrExit(**stream);
    return err;
  }

 private:
  base::Error Outside(const Entry& entry) const {
    return base::NewError(base::Sprintf("zip entry %q lies outside the destination folder %q", entry.name, dest_));
  }

  base::Error ExtractFrom(base::Reader& content, const Entry& entry) {
    if (entry.name.find('\0') != std::string::npos) {
      return base::NewError(base::Sprintf("zip entry %q has a NUL byte in its name", entry.name));
    }
    if (std::string_view device = DeviceElement(entry.name); !device.empty()) {
      return base::NewError(
          base::Sprintf("zip entry %q: the name %q is reserved for a device on Windows", entry.name, device));
    }
    const std::string target = paths::Join(dest_, entry.name, kRules);
    if (!paths::LiesInside(dest_, target, kRules)) return Outside(entry);

    if (entry.mode.dir) {
      if (base::Error err = CheckRealParent(entry, target)) return err;
      base::IgnoreError(sys::MkdirAll(target, entry.mode.perm), "a failure shows at the entries inside");
      return {};
    }
    if (entry.mode.symlink) return ExtractLink(content, entry, target);

    if (base::Error err = CheckRealParent(entry, target)) return err;
    // Folders a file needs get 0755: the file's own bits (often without x)
    // would leave them impossible to enter.
    base::IgnoreError(sys::MkdirAll(paths::Dir(target, kRules), 0755), "the open below reports it");
    if (sys::Lookup(target) == sys::FileKind::kSymlink) {
      auto real = sys::RealPath(target);
      if (!real) {
        return base::NewError(base::Sprintf("zip entry %q would be written through a broken symbolic link: %s",
                                            entry.name, real.error().Text()));
      }
      if (!InsideRealDest(*real)) return ThroughLink(entry);
    }
    auto file = sys::CreateTruncate(target, entry.mode.perm);
    if (!file) return file.error();
    auto copied = base::Copy(**file, content);
    CloseOrExit(**file);
    if (!copied) return copied.error();
    return {};
  }

  base::Error ExtractLink(base::Reader& content, const Entry& entry, const std::string& target) {
    if (entry.uncompressed_size > kMaxLinkTarget) {
      return base::NewError(base::Sprintf("zip entry %q: symbolic link target of %d bytes is longer than %d",
                                          entry.name, entry.uncompressed_size, kMaxLinkTarget));
    }
    // The stream never gives more than the declared size, and reading to its
    // end checks the CRC.
    auto link_target = base::ReadAll(content);
    if (!link_target) return link_target.error();
    const std::string& to = *link_target;
    if (to.find('\0') != std::string::npos) {
      return base::NewError(base::Sprintf("zip entry %q: symbolic link target has a NUL byte", entry.name));
    }
    if (paths::IsAbs(to, kRules) || paths::VolumeNameLength(to, kRules) > 0 ||
        (!to.empty() && paths::IsSeparator(to[0], kRules)) ||
        !paths::LiesInside(dest_, paths::Join(paths::Dir(target, kRules), to, kRules), kRules)) {
      return base::NewError(base::Sprintf("zip entry %q is a symbolic link to %q, outside the destination folder %q",
                                          entry.name, to, dest_));
    }
    if (base::Error err = CheckRealParent(entry, target)) return err;
    return sys::Symlink(to, target);
  }

  // Lexical checks cannot see links made by earlier entries (or found in
  // dest): a link "a/b/l" -> "../.." and a link "m" -> "a/b/l/.." both look
  // inside, yet "m/x" is outside. So before anything is created, the deepest
  // existing folder above the target is resolved and must be inside dest's
  // real path; what is missing below it is created as plain folders. A name
  // that cleans to dest itself ("./", "sub/../") starts at dest, not at the
  // folder holding it.
  base::Error CheckRealParent(const Entry& entry, const std::string& target) {
    const std::string dest_path = dest_.empty() ? "." : dest_;
    if (!real_dest_) {
      auto real = sys::RealPath(dest_path);
      if (!real) return real.error();
      real_dest_ = *real;
    }
    std::string at = target == paths::Clean(dest_path, kRules) ? target : paths::Dir(target, kRules);
    while (sys::Lookup(at) == sys::FileKind::kMissing) {
      std::string up = paths::Dir(at, kRules);
      if (up == at) break;
      at = up;
    }
    auto real = sys::RealPath(at);
    if (!real) {
      return base::NewError(
          base::Sprintf("zip entry %q: cannot resolve its folder: %s", entry.name, real.error().Text()));
    }
    if (!InsideRealDest(*real)) return ThroughLink(entry);
    return {};
  }

  bool InsideRealDest(const std::string& real) const { return paths::LiesInside(*real_dest_, real, kRules); }

  base::Error ThroughLink(const Entry& entry) const {
    return base::NewError(base::Sprintf("zip entry %q leads outside the destination folder %q through a symbolic link",
                                        entry.name, dest_));
  }

  const std::string dest_;
  std::optional<std::string> real_dest_;  // resolved at the first entry that writes
};

}  // namespace

base::Error Unzip(const std::string& zip_path, const std::string& dest) {
  auto zip = ZipReader::Open(zip_path);
  if (!zip) return zip.error();
  if (!dest.empty()) base::IgnoreError(sys::MkdirAll(dest, 0755), "a failure shows at the first entry");
  Extractor extractor(dest);
  base::Error err;
  for (const Entry& entry : (*zip)->Entries()) {
    err = extractor.Extract(**zip, entry);
    if (err) break;
  }
  ExitOnCloseError((*zip)->Close());
  return err;
}

}  // namespace vesk::unzip
