// veskUpdater's zip reader and extraction over any file: the directory is
// read or refused, every entry's stream ends or fails within its declared
// size, and the extraction into a temporary folder writes nothing outside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "veskUpdater/unzip/unzip.h"
#include "veskUpdater/unzip/zip_reader.h"

namespace fs = std::filesystem;

namespace {

// A folder of this process's own: the zip file and the extraction folder.
const fs::path& Root() {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "unzip_fuzz.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return root;
}

void ReadEntries(const std::string& path) {
  auto zip = vesk::unzip::ZipReader::Open(path);
  if (!zip) return;
  for (const auto& entry : (*zip)->Entries()) {
    auto stream = (*zip)->OpenEntry(entry);
    if (!stream) continue;
    char buf[4096];
    uint64_t total = 0;
    for (;;) {
      base::IoResult r = (*stream)->Read(std::span<char>(buf, sizeof buf));
      total += r.n;
      if (total > entry.uncompressed_size) std::abort();  // more than the entry declares
      if (r.err) break;
    }
    base::IgnoreError((*stream)->Close(), "fuzzing looks for crashes; the entry may be damaged");
  }
  base::IgnoreError((*zip)->Close(), "fuzzing looks for crashes; the zip file was only read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path zip = Root() / "in.zip";
  const fs::path dest = Root() / "out";
  {
    std::ofstream f(zip, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ReadEntries(zip.string());
  base::IgnoreError(vesk::unzip::Unzip(zip.string(), dest.string()), "fuzzing looks for crashes; refusals are fine");
  // Nothing beside the zip file and the extraction folder.
  for (const auto& e : fs::directory_iterator(Root())) {
    if (e.path() != zip && e.path() != dest) std::abort();
  }
  std::error_code ec;
  fs::remove_all(dest, ec);
  return 0;
}
