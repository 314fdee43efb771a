// The output files of a dump directory and of standard-output mode: the data
// file (buffered so that every write reaching the disk ends on a document
// boundary, or gzip-compressed), the metadata file, and standard output.
//
// Each file is used by one thread at a time. Close reports every failure of
// the last writes (the buffered tail, the gzip trailer, the file's own close):
// a file whose end did not reach the disk is a failed copy, never a done one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/gzip.h"
#include "base/io.h"
#include "common/intents/intent.h"

namespace zarvodump {

// The platform's "invalid argument": output files cannot be read.
const base::Error& errInvalidArgument();
// Pos of an output file: it reports no position.
inline constexpr int64_t NilPos = -1;

// A writer over a buffer of `size` bytes in which every write is one
// document: a document that does not fit flushes the buffer first, one larger
// than the whole buffer goes through to the destination in one write. A
// failed write or flush is reported by the call that met it.
class atomicFlusher : public base::Writer {
 public:
  atomicFlusher(base::Writer& dst, size_t size);
  base::IoResult Write(std::string_view doc) override;
  base::Error Flush();

 private:
  base::Writer& dst_;
  std::string buf_;
  size_t size_;
};

// The data file of one collection under the dump directory.
class realBSONFile : public common::intents::file {
 public:
  realBSONFile(std::string path, std::string ns, bool gzip) : path_(std::move(path)), ns_(std::move(ns)), gzip_(gzip) {}
  ~realBSONFile() override;

  // Creates the folder and the file (truncating an existing one).
  base::Error Open() override;
  base::IoResult Write(std::string_view doc) override;
  // Writes what is buffered (or the gzip trailer) and closes the file; the
  // first failure among these is returned. A second call does nothing.
  base::Error Close() override;
  base::IoResult Read(std::span<char>) override { return {0, errInvalidArgument()}; }
  int64_t Pos() override { return NilPos; }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string ns_;
  bool gzip_;
  std::unique_ptr<base::File> file_;
  std::unique_ptr<base::Writer> chain_;  // the gzip writer or the atomic flusher
};

// The metadata file of one collection. Writes go straight to the file (or
// through gzip); the writer of the text buffers it itself.
class realMetadataFile : public common::intents::file {
 public:
  realMetadataFile(std::string path, std::string db, std::string c, bool gzip)
      : path_(std::move(path)), db_(std::move(db)), c_(std::move(c)), gzip_(gzip) {}
  ~realMetadataFile() override;

  base::Error Open() override;
  base::IoResult Write(std::string_view data) override;
  base::Error Close() override;
  base::IoResult Read(std::span<char>) override { return {0, errInvalidArgument()}; }
  int64_t Pos() override { return NilPos; }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string db_, c_;
  bool gzip_;
  std::unique_ptr<base::File> file_;
  std::unique_ptr<base::GzipWriter> gz_;
};

// Documents to the run's standard output, unbuffered. Close flushes the
// stream (a closed pipe or a full device is reported there) and leaves it open.
class stdoutFile : public common::intents::file {
 public:
  explicit stdoutFile(base::Writer* out) : out_(out) {}
  base::Error Open() override { return {}; }
  base::IoResult Write(std::string_view doc) override;
  base::Error Close() override;
  base::IoResult Read(std::span<char>) override { return {0, errInvalidArgument()}; }
  int64_t Pos() override { return NilPos; }

 private:
  base::Writer* out_;
};

// Opens an output file; when that fails, closes it again (to release what the
// open set up) and returns the open's error.
base::Error openOutput(common::intents::file& f);

// Closes an output file after a copy into it and returns the copy's error if
// there was one, else the close's as "error writing to file: <cause>": the
// close writes the file's end (the buffered tail, the gzip trailer), so its
// failure is a failure of the copy. A failed copy into an archive ends its
// namespace without the end block, so no restore takes it for complete.
base::Error closeAfterCopy(common::intents::file& f, base::Error copyErr);

// Ends an output whose content must not be taken for complete, whole as it
// may be (an oplog that turned out to have rolled past its start while it was
// copied): an archive namespace gets no end block, a data file of a dump
// directory is closed and removed. The error is that of the removal.
base::Error discardOutput(common::intents::file& f);

// The folder part of a path ("." when there is none).
std::string parentDir(const std::string& path);

}  // namespace zarvodump
