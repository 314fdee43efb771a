// gzip (RFC 1952) streams over readers and writers, by zlib.
#pragma once

#include <memory>

#include "base/io.h"

namespace base {

// Decompresses a gzip stream, also several members one after another.
// A damaged stream gives "gzip: invalid header" or "gzip: <zlib message>";
// a cut one ErrUnexpectedEOF().
class GzipReader : public ReadCloser {
 public:
  explicit GzipReader(Reader& src);
  ~GzipReader() override;
  IoResult Read(std::span<char> buf) override;
  Error Close() override { return {}; }  // the source is the caller's

 private:
  // Decompresses into buf; at least one byte unless the stream has ended or
  // failed.
  IoResult Inflate(std::span<char> buf);

  struct State;
  std::unique_ptr<State> s_;
};

// Compresses into dst. Close() writes the trailer; dst stays open.
class GzipWriter : public WriteCloser {
 public:
  explicit GzipWriter(Writer& dst, int level = -1);
  ~GzipWriter() override;
  IoResult Write(std::string_view data) override;
  Error Close() override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace base
