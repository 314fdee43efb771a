/*
 * Opens dump files as stacks of readers and passes reads and closes down through them. For the
 * data and metadata files Open has to succeed first: until then reader_ is null, and Read and
 * Close return ErrClosed. Where the position tracker sits in the stack decides what Pos counts.
 */
#include "zarvorestore/input_files.h"

#include "base/format.h"
#include "base/gzip.h"

namespace zarvorestore {

base::Error wrappedReadCloser::Close() {
  if (base::Error err = outer_->Close()) return err;
  return inner_->Close();
}

const base::Error& ErrInvalidWrite() {
  // One shared object for all callers, so a returned error can be recognised with base::Is.
  static const base::Error err = base::NewError("invalid argument");
  return err;
}

namespace {

// A gzip reader that owns nothing and may be stacked over a tracker.
std::unique_ptr<base::ReadCloser> gunzip(base::Reader& src) { return std::make_unique<base::GzipReader>(src); }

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
  // The decompressor holds only a reference to the first tracker. Moving the unique_ptr below does
  // not move the tracker itself, so that reference stays valid.
  auto decompressed = std::make_unique<posTrackingReader>(gunzip(*tracker));
  reader_ = std::make_unique<mixedPosTrackingReader>(std::move(decompressed), std::move(tracker));
  return {};
}

base::IoResult realBSONFile::Read(std::span<char> buf) {
  if (!reader_) return {0, base::ErrClosed()};
  return reader_->Read(buf);
}

base::Error realBSONFile::Close() {
  if (!reader_) return base::ErrClosed();
  // reader_ is kept after closing, so Pos can still be asked.
  return reader_->Close();
}

base::Error realMetadataFile::Open() {
  if (path_.empty()) return base::Errorf("error reading metadata for %v", intent_->Namespace());
  auto f = base::File::Open(path_);
  if (!f) return base::Errorf("error reading metadata %v: %v", path_, f.error());
  std::unique_ptr<base::ReadCloser> stream = std::move(*f);
  if (gzip_) {
    auto outer = gunzip(*stream);
    // The decompressor reads the file through a plain reference, so the pair goes into one object
    // that keeps the file alive as long as its reader.
    stream = std::make_unique<wrappedReadCloser>(std::move(outer), std::move(stream));
  }
  // On top of the decompressor, unlike in realBSONFile, so it counts what the caller receives.
  reader_ = std::make_unique<posTrackingReader>(std::move(stream));
  return {};
}

base::IoResult realMetadataFile::Read(std::span<char> buf) {
  if (!reader_) return {0, base::ErrClosed()};
  return reader_->Read(buf);
}

base::Error realMetadataFile::Close() {
  if (!reader_) return base::ErrClosed();
  return reader_->Close();
}

base::IoResult stdinFile::Read(std::span<char> buf) {
  // Checked before the tracker is reached, so a late read takes nothing from standard input and
  // leaves Pos as it was.
  if (closed_) return {0, base::ErrClosed()};
  return reader_.Read(buf);
}

}  // namespace zarvorestore
