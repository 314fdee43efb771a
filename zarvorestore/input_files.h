// The restore's input files: a data or metadata file of a dump directory,
// perhaps gzip-compressed, and one collection on standard input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "common/intents/intent.h"
#include "zarvorestore/pos_reader.h"

namespace zarvorestore {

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

// Lends a BSON source an intent's file without taking it over: the file is
// opened and closed by whoever holds it, and Close here does nothing.
class borrowedFile : public base::ReadCloser {
 public:
  explicit borrowedFile(std::shared_ptr<common::intents::file> f) : f_(std::move(f)) {}
  base::IoResult Read(std::span<char> buf) override { return f_->Read(buf); }
  base::Error Close() override { return {}; }

 private:
  std::shared_ptr<common::intents::file> f_;
};

// A data file of a dump directory, the oplog file or a single data file.
// Pos counts the bytes read from the file itself: compressed ones under gzip.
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
  int64_t Pos() override { return reader_ ? reader_->Pos() : 0; }

 private:
  std::unique_ptr<PosReader> reader_;
  std::string path_;
  common::intents::Intent* intent_;
  bool gzip_;
};

// The documents of one collection on standard input. Closing it leaves
// standard input open; reads after Close fail.
class stdinFile : public common::intents::file {
 public:
  explicit stdinFile(base::Reader* in) : reader_(*in) {}
  base::Error Open() override { return {}; }
  base::IoResult Read(std::span<char> buf) override;
  base::IoResult Write(std::string_view) override { return {0, ErrInvalidWrite()}; }
  base::Error Close() override {
    closed_ = true;
    return {};
  }
  int64_t Pos() override { return reader_.Pos(); }

 private:
  posTrackingReader reader_;
  bool closed_ = false;
};

}  // namespace zarvorestore
