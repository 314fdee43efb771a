// The restore's input files (a data or metadata file of a dump directory,
// perhaps gzip-compressed, and one collection on standard input), the readers
// that track how far they have been read, and the file-system view the scan
// walks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "common/archive/dirlike.h"
#include "common/intents/intent.h"

namespace zarvorestore {

using common::archive::DirLike;
using common::archive::DirLikePtr;

// A readable, closable stream that reports how many bytes it has consumed.
class PosReader : public base::ReadCloser {
 public:
  virtual int64_t Pos() = 0;
};

// Counts the bytes that pass through the stream it owns.
class posTrackingReader : public PosReader {
 public:
  explicit posTrackingReader(std::unique_ptr<base::ReadCloser> stream) : stream_(std::move(stream)) {}
  base::IoResult Read(std::span<char> buf) override;
  base::Error Close() override { return stream_->Close(); }
  int64_t Pos() override { return pos_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<base::ReadCloser> stream_;
  std::atomic<int64_t> pos_{0};
};

// Reads from one reader and reports the position of another: decompressed
// data, with the compressed file's position.
class mixedPosTrackingReader : public PosReader {
 public:
  // readHolder may read from posHolder, so it is destroyed first.
  mixedPosTrackingReader(std::unique_ptr<PosReader> readHolder, std::unique_ptr<PosReader> posHolder)
      : posHolder_(std::move(posHolder)), readHolder_(std::move(readHolder)) {}
  base::IoResult Read(std::span<char> buf) override { return readHolder_->Read(buf); }
  int64_t Pos() override { return posHolder_->Pos(); }
  // Closes readHolder and, when that succeeded, posHolder.
  base::Error Close() override;

 private:
  std::unique_ptr<PosReader> posHolder_;
  std::unique_ptr<PosReader> readHolder_;
};

// A stream stacked over another (a decompressor over a file): closing closes
// both, the outer first; when that fails the inner one is left open.
class wrappedReadCloser : public base::ReadCloser {
 public:
  // outer may read from inner, so it is destroyed first.
  wrappedReadCloser(std::unique_ptr<base::ReadCloser> outer, std::unique_ptr<base::ReadCloser> inner)
      : inner_(std::move(inner)), outer_(std::move(outer)) {}
  base::IoResult Read(std::span<char> buf) override { return outer_->Read(buf); }
  base::Error Close() override;

 private:
  std::unique_ptr<base::ReadCloser> inner_;
  std::unique_ptr<base::ReadCloser> outer_;
};

// The invalid-argument error that every Write of an input file returns.
const base::Error& ErrInvalidWrite();

// A data file of a dump directory, the oplog file or a single data file.
// Pos counts the bytes read from the file itself: compressed ones under gzip.
// Lends a BSON source an intent's data file without taking it over: the file
// is closed by whoever opened it.
class borrowedFile : public base::ReadCloser {
 public:
  explicit borrowedFile(std::shared_ptr<common::intents::file> f) : f_(std::move(f)) {}
  base::IoResult Read(std::span<char> buf) override { return f_->Read(buf); }
  base::Error Close() override { return {}; }

 private:
  std::shared_ptr<common::intents::file> f_;
};

class realBSONFile : public common::intents::file {
 public:
  realBSONFile(std::string path, common::intents::Intent* intent, bool gzip)
      : path_(std::move(path)), intent_(intent), gzip_(gzip) {}
  base::Error Open() override;
  base::IoResult Read(std::span<char> buf) override;
  base::IoResult Write(std::string_view) override { return {0, ErrInvalidWrite()}; }
  base::Error Close() override;
  int64_t Pos() override { return reader_ ? reader_->Pos() : 0; }

 private:
  std::string path_;
  std::unique_ptr<PosReader> reader_;
  common::intents::Intent* intent_;  // the intent owns the file
  bool gzip_;
};

// A metadata file. Pos counts decompressed bytes.
class realMetadataFile : public common::intents::file {
 public:
  realMetadataFile(std::string path, common::intents::Intent* intent, bool gzip)
      : path_(std::move(path)), intent_(intent), gzip_(gzip) {}
  base::Error Open() override;
  base::IoResult Read(std::span<char> buf) override;
  base::IoResult Write(std::string_view) override { return {0, ErrInvalidWrite()}; }
  base::Error Close() override;
  int64_t Pos() override { return pos_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<base::ReadCloser> stream_;
  std::string path_;
  common::intents::Intent* intent_;
  bool gzip_;
  std::atomic<int64_t> pos_{0};
};

// The documents of one collection on standard input. Closing it leaves
// standard input open.
class stdinFile : public common::intents::file {
 public:
  explicit stdinFile(base::Reader* in) : in_(in) {}
  base::Error Open() override { return {}; }
  base::IoResult Read(std::span<char> buf) override;
  base::IoResult Write(std::string_view) override { return {0, ErrInvalidWrite()}; }
  base::Error Close() override {
    in_ = nullptr;
    return {};
  }
  int64_t Pos() override { return pos_.load(std::memory_order_relaxed); }

 private:
  base::Reader* in_;
  std::atomic<int64_t> pos_{0};
};

// Path rules of the platform: lexical clean-up, joining, directory and last
// element, as the dump layout names things.
namespace path {
// Path rules: Posix ('/' only) or Windows ('/' and backslash, written as a
// backslash; a volume such as C:, //host/share, //?/C: or //?/UNC/host/share,
// with either slash, is kept whole in front and never cleaned away). Native
// is the running system's.
enum class Style { Posix, Windows };
#ifdef _WIN32
inline constexpr Style kNative = Style::Windows;
#else
inline constexpr Style kNative = Style::Posix;
#endif
std::string Clean(std::string_view p, Style s = kNative);
std::string Join(std::string_view dir, std::string_view name, Style s = kNative);
std::string Dir(std::string_view p, Style s = kNative);
std::string Base(std::string_view p, Style s = kNative);
// The length of p's volume: 0 under Posix rules or when p has none.
size_t VolumeLen(std::string_view p, Style s = kNative);
}  // namespace path

struct FileInfo {
  std::string name;
  int64_t size = 0;
  bool dir = false;
};

// The DirLike of one file-system entry.
class actualPath : public DirLike, public std::enable_shared_from_this<actualPath> {
 public:
  // An empty view: every operation on it fails or is empty.
  actualPath() = default;
  actualPath(FileInfo info, std::string path, std::shared_ptr<actualPath> parent)
      : info_(std::move(info)), path_(std::move(path)), parent_(std::move(parent)), empty_(false) {}

  bool IsDir() const override;
  std::string Name() const override { return info_.name; }
  DirLikePtr Parent() const override { return parent_; }
  std::string Path() const override;
  std::expected<std::vector<DirLikePtr>, base::Error> ReadDir() const override;
  int64_t Size() const override { return info_.size; }
  std::expected<DirLikePtr, base::Error> Stat() const override;

 private:
  FileInfo info_;
  std::string path_;  // the directory that holds the entry
  std::shared_ptr<actualPath> parent_;
  bool empty_ = true;
};

// The file-system information of a path, following links.
std::expected<FileInfo, base::Error> StatPath(const std::string& p);

// The view of the restore target.
std::expected<std::shared_ptr<actualPath>, base::Error> newActualPath(const std::string& dir);

}  // namespace zarvorestore
