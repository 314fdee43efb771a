// Readers and writers with the semantics the tools' stream code relies on:
// a Read may return fewer bytes than asked; the end of a stream is the EOF
// error, and ReadFull tells a clean end (EOF, nothing read) from a cut one
// (unexpected EOF, some bytes read).
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct IoResult {
  size_t n = 0;
  Error err;
};

const Error& ErrEOF();            // "EOF"
const Error& ErrUnexpectedEOF();  // "unexpected EOF"
const Error& ErrClosed();         // "file already closed"

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns n > 0 with no error, or an error
  // (possibly with n > 0). At the end of the stream: ErrEOF().
  virtual IoResult Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or reports an error with the count written.
  virtual IoResult Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// Fills buf completely. EOF before any byte: ErrEOF(); after some bytes:
// ErrUnexpectedEOF().
IoResult ReadFull(Reader& r, std::span<char> buf);

// Reads to the end of the stream; EOF is not an error here.
std::expected<std::string, Error> ReadAll(Reader& r);

// Copies until EOF; returns the bytes copied.
std::expected<int64_t, Error> Copy(Writer& dst, Reader& src);

class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  IoResult Read(std::span<char> buf) override;
  Error Close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringWriter : public WriteCloser {
 public:
  IoResult Write(std::string_view data) override {
    data_.append(data);
    return {data.size(), {}};
  }
  Error Close() override { return {}; }
  const std::string& str() const { return data_; }
  std::string& str() { return data_; }

 private:
  std::string data_;
};

// A stream lent to code that takes a ReadCloser and closes it when done
// (a document source over an intent's file, standard input as an archive):
// Read reads the lent stream, Close does nothing, and the owner closes the
// stream itself. The Reader& form needs the stream to outlive this object;
// the shared form keeps it alive.
class BorrowedReader : public ReadCloser {
 public:
  explicit BorrowedReader(Reader& r) : r_(&r) {}
  explicit BorrowedReader(std::shared_ptr<Reader> r) : keep_(std::move(r)), r_(keep_.get()) {}
  IoResult Read(std::span<char> buf) override { return r_->Read(buf); }
  Error Close() override { return {}; }

 private:
  std::shared_ptr<Reader> keep_;
  Reader* r_;
};

// A stdio stream. Owned streams are closed by Close() or the destructor.
// Close() returns the close error; the destructor hands it to the handler set
// with OnCloseError. Without one it is dropped, which loses nothing for a file
// that was only read; a file that was written is closed with Close() on the
// path that succeeds (a failed close may mean lost data), or given a handler.
class File : public ReadCloser, public WriteCloser {
 public:
  static std::expected<std::unique_ptr<File>, Error> Open(const std::string& path);
  static std::expected<std::unique_ptr<File>, Error> Create(const std::string& path);
  File(std::FILE* f, bool owned, std::string name) : f_(f), owned_(owned), name_(std::move(name)) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  IoResult Read(std::span<char> buf) override;
  IoResult Write(std::string_view data) override;
  Error Close() override;
  Error Flush();
  const std::string& Name() const { return name_; }
  // Where the destructor's close error goes ("close <name>: <system
  // message>"), if the file is still open then. Called on the destroying
  // thread.
  void OnCloseError(std::function<void(const Error&)> handler) { on_close_error_ = std::move(handler); }

#ifdef _WIN32
  // Text written to a Windows console goes to it as UTF-16 (the console shows
  // UTF-8 bytes in its own code page, garbled); pipes and files get the bytes
  // unchanged. console is the console's HANDLE; the standard streams find
  // theirs themselves. Not owned.
  void WriteToConsole(void* console) { console_ = console; }
#endif

 private:
  IoResult WriteConsoleText(std::string_view data);

  std::FILE* f_;
  bool owned_;
  std::string name_;
  std::function<void(const Error&)> on_close_error_;
  void* console_ = nullptr;
  // The start of a UTF-8 sequence that a console write cut; completed by the
  // next write.
  std::string console_pending_;
};

// Standard streams in binary mode (not owned). On Windows, standard output
// and error that are a console are written to it as UTF-16.
File& Stdin();
File& Stdout();
File& Stderr();

// The length of the longest prefix of text that does not end inside a UTF-8
// sequence: what can be converted now when the rest may come in a later write.
// A lead byte with too few continuation bytes after it is held back (at most
// three bytes); anything else, valid or not, is taken.
size_t Utf8CompletePrefix(std::string_view text);

// "open <path>: <system message>" and the like.
Error PathError(std::string_view op, std::string_view path, int errno_value);

}  // namespace base
