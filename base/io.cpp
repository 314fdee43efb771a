/*
 * Implements the byte streams the tools read and write: helpers that work on any Reader or Writer,
 * and File, which wraps a C stdio stream. Readers return a count together with an error, and the
 * helpers use the count before they look at the error, so bytes that arrive with the end of the
 * stream are kept. File objects either own their stream, as Open and Create make them, or borrow
 * it, as the three standard streams do. On a Windows console, writes leave stdio and go out as
 * UTF-16.
 */
#include "base/io.h"

#include <cerrno>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#endif

#include "base/fspath.h"

namespace base {

// Built on the first call, so code that runs during static initialisation can use it too. The
// other sentinels work the same way.
const Error& ErrEOF() {
  static const Error e = NewError("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = NewError("unexpected EOF");
  return e;
}

const Error& ErrClosed() {
  static const Error e = NewError("file already closed");
  return e;
}

// Repeats short reads until buf is full. With 8 bytes wanted, a stream that ends after 3 gives {3,
// unexpected EOF}, and one that ends at once gives {0, EOF}, so a caller can tell a clean end from
// a cut record.
IoResult ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (res.err) {
      // The request is met, so an error that came with the last bytes is not passed on.
      if (got >= buf.size()) return {got, {}};
      if (Is(res.err, ErrEOF())) return {got, got == 0 ? ErrEOF() : ErrUnexpectedEOF()};
      return {got, res.err};
    }
  }
  return {got, {}};
}

std::expected<std::string, Error> ReadAll(Reader& r) {
  std::string out;
  size_t chunk = 64 * 1024;
  for (;;) {
    size_t at = out.size();
    out.resize(at + chunk);
    IoResult res = r.Read(std::span<char>(out.data() + at, chunk));
    // Trims the unused part of the chunk before the error is looked at, which keeps bytes
    // delivered together with EOF. On another error the whole text is dropped.
    out.resize(at + res.n);
    if (res.err) {
      if (Is(res.err, ErrEOF())) return out;
      return std::unexpected(res.err);
    }
  }
}

std::expected<int64_t, Error> Copy(Writer& dst, Reader& src) {
  std::unique_ptr<char[]> buf(new char[256 * 1024]);
  int64_t total = 0;
  for (;;) {
    IoResult res = src.Read(std::span<char>(buf.get(), 256 * 1024));
    if (res.n) {
      IoResult w = dst.Write(std::string_view(buf.get(), res.n));
      total += w.n;
      if (w.err) return std::unexpected(w.err);
    }
    if (res.err) {
      if (Is(res.err, ErrEOF())) return total;
      return std::unexpected(res.err);
    }
  }
}

IoResult StringReader::Read(std::span<char> buf) {
  if (pos_ >= data_.size()) return {0, ErrEOF()};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

// Gives the length of text without a sequence cut off at its end. For "a\xE2\x98" the last byte is
// a continuation, the one before it starts a sequence of 3 with only 2 present, and the result is
// 1. Three steps back are enough, since a sequence has at most 4 bytes.
size_t Utf8CompletePrefix(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // Only bytes that can start a sequence wait for more.
    size_t need = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xC2 && c <= 0xDF) ? 2 : 1;
    return need > back ? text.size() - back : text.size();
  }
  // Empty text, or continuation bytes with no start within reach: waiting for more would not
  // complete them, so they count as finished.
  return text.size();
}

Error PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errno_value);
  return NewError(std::move(text));
}

namespace {

// Paths are UTF-8; on Windows only the wide call can open every name, and
// only the extended-length form a long one.
std::FILE* OpenPath(const std::string& path, bool write) {
#ifdef _WIN32
  return _wfopen(SystemPath(path).c_str(), write ? L"wb" : L"rb");
#else
  // Binary mode in both branches, so that bytes are stored as given; "wb" also empties a file that
  // exists.
  return std::fopen(path.c_str(), write ? "wb" : "rb");
#endif
}

}  // namespace

std::expected<std::unique_ptr<File>, Error> File::Open(const std::string& path) {
  std::FILE* f = OpenPath(path, false);
  if (!f) return std::unexpected(PathError("open", path, errno));
  return std::make_unique<File>(f, true, path);
}

std::expected<std::unique_ptr<File>, Error> File::Create(const std::string& path) {
  std::FILE* f = OpenPath(path, true);
  if (!f) return std::unexpected(PathError("open", path, errno));
  return std::make_unique<File>(f, true, path);
}

// Borrowed and already closed streams are left alone. Closing can fail because it writes out what
// stdio still buffers, hence the handler.
File::~File() {
  if (!owned_ || !f_) return;
  Error err = Close();
  if (!err) return;
  if (on_close_error_) on_close_error_(err);
  else IgnoreError(err, "no handler: a file only read loses nothing, and one written is closed with Close()");
}

IoResult File::Read(std::span<char> buf) {
  if (!f_) return {0, ErrClosed()};
  // fread returns 0 for an empty request, which would be taken for the end of the file below.
  if (buf.empty()) return {0, {}};
  size_t n = std::fread(buf.data(), 1, buf.size(), f_);
  if (n > 0) return {n, {}};
  if (std::ferror(f_)) {
    // Saved first, because later library calls may change errno. Clearing the stream's error flag
    // keeps a later end of file from being reported as this error again.
    int e = errno;
    std::clearerr(f_);
    return {0, PathError("read", name_, e)};
  }
  return {0, ErrEOF()};
}

IoResult File::Write(std::string_view data) {
  if (!f_) return {0, ErrClosed()};
  if (console_) return WriteConsoleText(data);
  size_t n = std::fwrite(data.data(), 1, data.size(), f_);
  if (n < data.size()) return {n, PathError("write", name_, errno)};
  return {n, {}};
}

#ifdef _WIN32
IoResult File::WriteConsoleText(std::string_view data) {
  // Bytes already in the stdio buffer come first.
  std::fflush(f_);
  std::string text = std::move(console_pending_);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  console_pending_.clear();
  text.append(data);
  // Keep back a UTF-8 sequence cut at the end: its other bytes come next.
  size_t cut = Utf8CompletePrefix(text);
  console_pending_ = text.substr(cut);
  text.resize(cut);
  std::wstring wide = Widen(text);
  std::wstring_view rest = wide;
  // One call may take only part of the text, so the loop goes on from where it stopped.
  while (!rest.empty()) {
    DWORD n = 0;
    if (!WriteConsoleW(static_cast<HANDLE>(console_), rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr) ||
        n == 0) {
      return {0, NewError("write " + name_ + ": console error " + std::to_string(GetLastError()))};
    }
    rest.remove_prefix(n);
  }
  // Held-back bytes count as written. If E2 98 BA arrives as two bytes and then one, the first
  // call returns 2 and shows nothing, the second returns 1 and shows the character.
  return {data.size(), {}};
}
#else
// Only Windows consoles need their own path; console_ is never set here.
IoResult File::WriteConsoleText(std::string_view) { return {0, NewError("write " + name_ + ": no console")}; }
#endif

Error File::Flush() {
  if (!f_) return ErrClosed();
  if (std::fflush(f_) != 0) return PathError("write", name_, errno);
  return {};
}

// A borrowed stream is only flushed. f_ is cleared even after a failure, because a stream must not
// be used again once fclose was called on it; a second Close() gives ErrClosed().
Error File::Close() {
  if (!f_) return ErrClosed();
  Error err;
  if (owned_) {
    if (std::fclose(f_) != 0) err = PathError("close", name_, errno);
  } else if (std::fflush(f_) != 0) {
    err = PathError("write", name_, errno);
  }
  f_ = nullptr;
  return err;
}

namespace {
std::FILE* Binary(std::FILE* f) {
#ifdef _WIN32
  // Text mode would turn "\n" into "\r\n" on output and take Ctrl-Z as the end of input.
  _setmode(_fileno(f), _O_BINARY);
#endif
  return f;
}

// setvbuf has to come before any other operation on the stream, so this runs while the File is
// being made.
std::FILE* Unbuffered(std::FILE* f) {
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// Standard output (1) or error (2) written to the console if it is one.
bool FindConsole([[maybe_unused]] File& f, [[maybe_unused]] int stream) {
#ifdef _WIN32
  HANDLE h = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a pipe or a file, so redirected output stays with stdio.
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
  f.WriteToConsole(h);
  return true;
#else
  return false;
#endif
}
}  // namespace

File& Stdin() {
  static File f(Binary(stdin), false, "/dev/stdin");
  return f;
}

File& Stdout() {
  static File f(Binary(stdout), false, "/dev/stdout");
  // Static so that the check runs once, after f exists; it is the call's effect on f that counts.
  static const bool console [[maybe_unused]] = FindConsole(f, 1);
  return f;
}

File& Stderr() {
  // Log lines must reach a pipe or a file when they are written, not when the
  // process ends: the Windows C runtime buffers a redirected stderr fully.
  static File f(Unbuffered(Binary(stderr)), false, "/dev/stderr");
  static const bool console [[maybe_unused]] = FindConsole(f, 2);
  return f;
}

}  // namespace base
