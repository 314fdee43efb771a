#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace base {
namespace {
constexpr size_t kChunk = 256 * 1024;

Error ZlibError(const z_stream& z, int code) {
  if (code == Z_DATA_ERROR && z.msg && std::strstr(z.msg, "header")) {
    return NewError("gzip: invalid header");
  }
  return NewError(std::string("gzip: ") + (z.msg ? z.msg : zError(code)));
}
}  // namespace

// Reads shorter than this are served from a buffer that is inflated in
// whole chunks: the decompressor's fast path needs room for a long match, and
// each call of it costs as much as many bytes of output.
constexpr size_t kDirectRead = 64 * 1024;

struct GzipReader::State {
  Reader& src;
  z_stream z{};
  // Neither buffer is zero-filled: a reader of a small stream stays cheap.
  std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kChunk);
  std::unique_ptr<char[]> out;      // made on the first short read
  size_t out_pos = 0, out_end = 0;  // the part of out not yet read
  bool src_eof = false;
  bool member_done = false;        // the last member ended; more input may start another
  bool any_output_member = false;  // some input was fed to zlib
  Error err;
  explicit State(Reader& r) : src(r) {}
};

GzipReader::GzipReader(Reader& src) : s_(std::make_unique<State>(src)) { inflateInit2(&s_->z, 16 + MAX_WBITS); }

GzipReader::~GzipReader() { inflateEnd(&s_->z); }

IoResult GzipReader::Read(std::span<char> buf) {
  State& s = *s_;
  if (buf.empty()) return {0, {}};
  if (s.out_pos == s.out_end && buf.size() < kDirectRead) {
    if (!s.out) s.out = std::make_unique_for_overwrite<char[]>(kChunk);
    IoResult r = Inflate(std::span<char>(s.out.get(), kChunk));
    if (r.n == 0) return r;
    s.out_pos = 0;
    s.out_end = r.n;
  }
  if (s.out_pos < s.out_end) {
    size_t n = std::min(buf.size(), s.out_end - s.out_pos);
    std::memcpy(buf.data(), s.out.get() + s.out_pos, n);
    s.out_pos += n;
    return {n, {}};
  }
  return Inflate(buf);
}

IoResult GzipReader::Inflate(std::span<char> buf) {
  State& s = *s_;
  if (s.err) return {0, s.err};
  z_stream& z = s.z;
  z.next_out = reinterpret_cast<Bytef*>(buf.data());
  z.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
  for (;;) {
    if (z.avail_in == 0 && !s.src_eof) {
      IoResult r = s.src.Read(std::span<char>(s.in.get(), kChunk));
      if (r.err && !Is(r.err, ErrEOF())) {
        s.err = r.err;
        break;
      }
      if (r.err) s.src_eof = true;
      z.next_in = reinterpret_cast<Bytef*>(s.in.get());
      z.avail_in = static_cast<uInt>(r.n);
    }
    if (s.member_done) {
      if (z.avail_in == 0) {
        if (s.src_eof) {
          s.err = ErrEOF();
          break;
        }
        continue;
      }
      inflateReset(&z);
      s.member_done = false;
    }
    if (z.avail_in == 0 && s.src_eof) {
      // Input ended inside a member; an input with no byte at all is an empty stream.
      s.err = s.any_output_member ? ErrUnexpectedEOF() : ErrEOF();
      break;
    }
    s.any_output_member = true;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.member_done = true;
    } else if (rc == Z_BUF_ERROR) {
      if (z.avail_out == 0) break;
      if (z.avail_in == 0 && s.src_eof) {
        s.err = ErrUnexpectedEOF();
        break;
      }
    } else if (rc != Z_OK) {
      s.err = ZlibError(z, rc);
      break;
    }
    size_t produced = buf.size() - z.avail_out;
    if (produced > 0 && (z.avail_out == 0 || z.avail_in == 0 || s.member_done)) break;
  }
  size_t produced = buf.size() - z.avail_out;
  if (produced > 0) return {produced, {}};
  return {0, s.err};
}

struct GzipWriter::State {
  Writer& dst;
  z_stream z{};
  std::unique_ptr<char[]> out = std::make_unique_for_overwrite<char[]>(kChunk);  // not zero-filled
  bool closed = false;
  Error err;
  explicit State(Writer& w) : dst(w) {}

  Error Pump(int flush) {
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.get());
      z.avail_out = static_cast<uInt>(kChunk);
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return NewError("gzip: compression failed");
      size_t have = kChunk - z.avail_out;
      if (have) {
        IoResult w = dst.Write(std::string_view(out.get(), have));
        if (w.err) return w.err;
      }
      if (flush == Z_FINISH && rc == Z_STREAM_END) return {};
    } while (z.avail_out == 0 || (flush == Z_FINISH));
    return {};
  }
};

GzipWriter::GzipWriter(Writer& dst, int level) : s_(std::make_unique<State>(dst)) {
  deflateInit2(&s_->z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
}

GzipWriter::~GzipWriter() { deflateEnd(&s_->z); }

IoResult GzipWriter::Write(std::string_view data) {
  State& s = *s_;
  if (s.closed) return {0, ErrClosed()};
  if (s.err) return {0, s.err};
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.z.avail_in = static_cast<uInt>(data.size());
  s.err = s.Pump(Z_NO_FLUSH);
  if (s.err) return {0, s.err};
  return {data.size(), {}};
}

Error GzipWriter::Close() {
  State& s = *s_;
  if (s.closed) return ErrClosed();
  s.closed = true;
  if (s.err) return s.err;
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  return s.Pump(Z_FINISH);
}

}  // namespace base
