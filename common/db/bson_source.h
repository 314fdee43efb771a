// Reading a stream of BSON documents (a data file, one collection on standard
// input, a namespace of an archive): a plain concatenation of documents, each
// starting with its total length as a little-endian signed 32-bit integer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace common::db {

// The largest BSON document the tools read or write, and the size of the
// reusable read buffer.
inline constexpr int32_t kMaxBSONSize = 16 * 1024 * 1024;

// A source of whole raw BSON documents.
class RawDocSource {
 public:
  virtual ~RawDocSource() = default;
  virtual base::Error Close() = 0;
  // After LoadNext returned nothing: the error that ended the stream, or none
  // after a clean end.
  virtual base::Error Err() const = 0;
  // The next whole document (its length bytes included), or nothing at the end
  // of the stream or after an error. The bytes stay valid until the next call.
  virtual std::optional<std::string_view> LoadNext() = 0;
};

class BSONSource : public RawDocSource {
 public:
  // Every document is read into one buffer (doubling from a small first
  // size up to 16 MiB as the stream fills it), read into again and again:
  // nothing is allocated per document, and callers copy what they keep. The
  // stream is read in chunks of up to 1 MiB, so the source may have read
  // ahead of the documents it returned.
  static std::unique_ptr<BSONSource> Open(std::unique_ptr<base::ReadCloser> stream);
  // Every document is read into a new buffer of its own length, which the
  // caller may take over with TakeLast().
  static std::unique_ptr<BSONSource> OpenUnbuffered(std::unique_ptr<base::ReadCloser> stream);

  // Length errors: "invalid BSONSize: <n> bytes" (n below 5 or above 16 MiB);
  // a stream that ends right after a length: "invalid bson: EOF"; one that ends
  // inside a length or a document: "unexpected EOF".
  std::optional<std::string_view> LoadNext() override;
  base::Error Err() const override { return err_; }
  // Whether LoadNext can answer from what it has read ahead, without reading
  // the stream (and so without waiting on it). Always false unbuffered.
  bool NextIsBuffered() const;
  // Closes the stream and returns its error.
  base::Error Close() override;

  // The document LoadNext last returned, moved out (unbuffered sources only;
  // empty otherwise).
  std::string TakeLast();

  base::ReadCloser& Stream() { return *stream_; }

 private:
  BSONSource(std::unique_ptr<base::ReadCloser> stream, bool reusable);
  std::optional<std::string_view> LoadNextBuffered();
  std::optional<std::string_view> LoadNextUnbuffered();
  // Makes at least `need` bytes available from begin_ on; the error that
  // ended the stream (ErrEOF at its end) when fewer are left.
  base::Error Fill(size_t need);

  // The first reads go to a small buffer, which doubles up to kMaxBSONSize
  // bytes as reads fill it.
  static constexpr size_t kFirstBuffer = 64 * 1024;
  std::unique_ptr<char[]> reusable_buf_;  // capacity_ bytes, or null
  size_t capacity_ = 0;
  bool filled_ = false;  // a read filled the small buffer
  size_t begin_ = 0;     // unread bytes of reusable_buf_: [begin_, end_)
  size_t end_ = 0;
  base::Error stream_end_;  // how the last read ended, once it did
  std::string owned_;       // the last document without reusable_buf_
  std::unique_ptr<base::ReadCloser> stream_;
  base::Error err_;
};

inline std::unique_ptr<BSONSource> OpenBSONSource(std::unique_ptr<base::ReadCloser> stream) {
  return BSONSource::Open(std::move(stream));
}
inline std::unique_ptr<BSONSource> OpenBSONSourceUnbuffered(std::unique_ptr<base::ReadCloser> stream) {
  return BSONSource::OpenUnbuffered(std::move(stream));
}

}  // namespace common::db
