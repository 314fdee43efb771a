#include "base/io.h"

#include <cerrno>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace base {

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

IoResult ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (res.err) {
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

Error PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(errno_value);
  return NewError(std::move(text));
}

std::expected<std::unique_ptr<File>, Error> File::Open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(PathError("open", path, errno));
  return std::make_unique<File>(f, true, path);
}

std::expected<std::unique_ptr<File>, Error> File::Create(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(PathError("open", path, errno));
  return std::make_unique<File>(f, true, path);
}

File::~File() {
  if (owned_ && f_) std::fclose(f_);
}

IoResult File::Read(std::span<char> buf) {
  if (!f_) return {0, ErrClosed()};
  if (buf.empty()) return {0, {}};
  size_t n = std::fread(buf.data(), 1, buf.size(), f_);
  if (n > 0) return {n, {}};
  if (std::ferror(f_)) {
    int e = errno;
    std::clearerr(f_);
    return {0, PathError("read", name_, e)};
  }
  return {0, ErrEOF()};
}

IoResult File::Write(std::string_view data) {
  if (!f_) return {0, ErrClosed()};
  size_t n = std::fwrite(data.data(), 1, data.size(), f_);
  if (n < data.size()) return {n, PathError("write", name_, errno)};
  return {n, {}};
}

Error File::Flush() {
  if (!f_) return ErrClosed();
  if (std::fflush(f_) != 0) return PathError("write", name_, errno);
  return {};
}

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
  _setmode(_fileno(f), _O_BINARY);
#endif
  return f;
}

std::FILE* Unbuffered(std::FILE* f) {
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}
}  // namespace

File& Stdin() {
  static File f(Binary(stdin), false, "/dev/stdin");
  return f;
}

File& Stdout() {
  static File f(Binary(stdout), false, "/dev/stdout");
  return f;
}

File& Stderr() {
  // Log lines must reach a pipe or a file when they are written, not when the
  // process ends: the Windows C runtime buffers a redirected stderr fully.
  static File f(Unbuffered(Binary(stderr)), false, "/dev/stderr");
  return f;
}

}  // namespace base
