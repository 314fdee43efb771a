/*
 * Writes the dump's output: BSON data files, metadata files and standard output behind one file
 * interface, with the helpers that open, finish or discard them. A caller opens through
 * openOutput, writes documents, then ends with closeAfterCopy, which puts a copy's error before
 * the close's, or with discardOutput. A data file passes each document through a chain, the gzip
 * writer or atomicFlusher, that writes into the open file. The chain refers to that file, so it is
 * finished and destroyed before the file is.
 */
#include "zarvodump/files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/fspath.h"
#include "common/archive/mux.h"
#include "zarvodump/fs_ops.h"

namespace zarvodump {

const base::Error& errInvalidArgument() {
  static const base::Error err = base::NewError(std::strerror(EINVAL));
  return err;
}

base::Error openOutput(common::intents::file& f) {
  base::Error err = f.Open();
  if (err) base::IgnoreError(f.Close(), "the open failed and that is reported; the close releases what it set up");
  return err;
}

base::Error closeAfterCopy(common::intents::file& f, base::Error copyErr) {
  // An archive namespace whose copy failed gets no end block: a restore then
  // reports it unfinished instead of restoring part of it as the whole.
  if (auto* in = dynamic_cast<common::archive::MuxIn*>(&f); in && copyErr) {
    base::IgnoreError(in->Abandon(), "the copy's failure is reported; the archive writer keeps its own");
    return copyErr;
  }
  // Runs even when the copy failed, so the handle is released; the close's error is then dropped
  // in favour of the copy's.
  base::Error closeErr = f.Close();
  if (copyErr) return copyErr;
  if (closeErr) return base::Errorf("error writing to file: %v", closeErr);
  return {};
}

base::Error discardOutput(common::intents::file& f) {
  if (auto* in = dynamic_cast<common::archive::MuxIn*>(&f)) {
    base::IgnoreError(in->Abandon(), "the run fails already; the archive writer keeps its own failure");
    return {};
  }
  base::IgnoreError(f.Close(), "the file is removed");
  // Only a data file has its path looked up and removed; other outputs are just closed.
  if (auto* file = dynamic_cast<realBSONFile*>(&f)) return removeFile(file->path());
  return {};
}

atomicFlusher::atomicFlusher(base::Writer& dst, size_t size) : dst_(dst), size_(size) { buf_.reserve(size); }

base::IoResult atomicFlusher::Write(std::string_view doc) {
  // buf_ never grows past size_, so the subtraction cannot wrap. With size_ 32768 and 30000 bytes
  // held, 2768 are free: a document of 3000 flushes first, one of 2768 still fits. If that flush
  // fails, the document is not taken.
  if (size_ - buf_.size() < doc.size()) {
    if (base::Error err = Flush()) return {0, err};
  }
  if (size_ < doc.size()) return dst_.Write(doc);  // larger than the whole buffer: one write
  buf_.append(doc);
  return {doc.size(), {}};
}

base::Error atomicFlusher::Flush() {
  if (buf_.empty()) return {};
  base::IoResult r = dst_.Write(buf_);
  if (r.err) {
    // Keeps only what the destination did not take: if 50 of 80 bytes went out, the last 30 stay,
    // and a later flush does not repeat the first 50.
    buf_.erase(0, r.n);
    return r.err;
  }
  buf_.clear();
  return {};
}

namespace {

// 32 KiB: large writes for the disk, each ending on a document boundary.
constexpr size_t kDataBufferSize = 32768;

}  // namespace

std::string parentDir(const std::string& path) {
  // "dump/d/c.bson" gives "dump/d"; a bare "c.bson" has an empty parent and gives ".".
  std::string parent = base::PathText(base::FsPath(path).parent_path());
  return parent.empty() ? "." : parent;
}

// Does not flush atomicFlusher's buffer: without a Close before it, the buffered documents are
// lost.
realBSONFile::~realBSONFile() = default;

base::Error realBSONFile::Open() {
  if (path_.empty()) return base::Errorf("error creating BSON file without a path, namespace: %v", ns_);
  std::string dir = parentDir(path_);
  if (base::Error err = makeDirs(dir)) return base::Errorf("error creating directory for BSON file %v: %v", dir, err);
  auto f = base::File::Create(path_);
  if (!f) return base::Errorf("error creating BSON file %v: %v", path_, f.error());
  file_ = std::move(*f);
  if (gzip_) chain_ = std::make_unique<base::GzipWriter>(*file_);
  else chain_ = std::make_unique<atomicFlusher>(*file_, kDataBufferSize);
  return {};
}

base::IoResult realBSONFile::Write(std::string_view doc) {
  if (!chain_) return {0, base::ErrClosed()};
  return chain_->Write(doc);
}

base::Error realBSONFile::Close() {
  // Also covers an Open that failed before the file was created.
  if (!file_) return {};
  base::Error err;
  if (auto* gz = dynamic_cast<base::GzipWriter*>(chain_.get())) err = gz->Close();
  else if (auto* af = dynamic_cast<atomicFlusher*>(chain_.get())) err = af->Flush();
  chain_.reset();
  // The file is closed whatever happened above, so no handle is left open.
  base::Error closeErr = file_->Close();
  file_.reset();
  return err ? err : closeErr;
}

realMetadataFile::~realMetadataFile() = default;

base::Error realMetadataFile::Open() {
  if (path_.empty()) return base::Errorf("No metadata path for %v.%v", db_, c_);
  std::string dir = parentDir(path_);
  if (base::Error err = makeDirs(dir))
    return base::Errorf("error creating directory for metadata file %v: %v", dir, err);
  auto f = base::File::Create(path_);
  if (!f) return base::Errorf("error creating metadata file %v: %v", path_, f.error());
  file_ = std::move(*f);
  if (gzip_) gz_ = std::make_unique<base::GzipWriter>(*file_);
  return {};
}

base::IoResult realMetadataFile::Write(std::string_view data) {
  if (!file_) return {0, base::ErrClosed()};
  if (gz_) return gz_->Write(data);
  return file_->Write(data);
}

base::Error realMetadataFile::Close() {
  if (!file_) return {};
  base::Error err;
  // The gzip trailer goes into the file, so this must precede the file's close.
  if (gz_) err = gz_->Close();
  gz_.reset();
  base::Error closeErr = file_->Close();
  file_.reset();
  return err ? err : closeErr;
}

base::IoResult stdoutFile::Write(std::string_view doc) {
  if (!out_) return {0, base::ErrClosed()};
  return out_->Write(doc);
}

base::Error stdoutFile::Close() {
  base::Writer* out = out_;
  // Cleared before the flush, so later writes get ErrClosed and a second Close does nothing, even
  // if this flush fails.
  out_ = nullptr;
  if (auto* f = dynamic_cast<base::File*>(out)) return f->Flush();
  return {};
}

}  // namespace zarvodump
