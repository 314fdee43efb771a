#include "common/db/bson_source.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace common::db {

BSONSource::BSONSource(std::unique_ptr<base::ReadCloser> stream, bool reusable) : stream_(std::move(stream)) {
  if (reusable) {
    capacity_ = kFirstBuffer;
    reusable_buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
  }
}

std::unique_ptr<BSONSource> BSONSource::Open(std::unique_ptr<base::ReadCloser> stream) {
  return std::unique_ptr<BSONSource>(new BSONSource(std::move(stream), true));
}

std::unique_ptr<BSONSource> BSONSource::OpenUnbuffered(std::unique_ptr<base::ReadCloser> stream) {
  return std::unique_ptr<BSONSource>(new BSONSource(std::move(stream), false));
}

namespace {

constexpr size_t kReadChunk = 1 << 20;

int32_t LoadLength(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

base::Error SizeError(int32_t size) { return base::Errorf("invalid BSONSize: %v bytes", size); }

bool ValidSize(int32_t size) { return size >= 5 && size <= kMaxBSONSize; }

}  // namespace

std::optional<std::string_view> BSONSource::LoadNext() {
  return reusable_buf_ ? LoadNextBuffered() : LoadNextUnbuffered();
}

base::Error BSONSource::Fill(size_t need) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ - begin_ >= need) return {};
  if (begin_ > 0) {
    // Move the part of a document that is left to the front before reading
    // more: reads then stay in the first megabyte or so of the buffer
    // (fewer pages touched) unless a document needs more, and every
    // document fits. What moves is less than one document.
    std::memmove(reusable_buf_.get(), reusable_buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < need) {
    if (stream_end_) return stream_end_;
    // The buffer doubles, up to the whole 16 MiB, once a read has filled it:
    // a long stream soon reads in whole chunks, and a short one costs what
    // it holds, whatever length its documents declare.
    if (capacity_ < static_cast<size_t>(kMaxBSONSize) && (filled_ || end_ == capacity_)) {
      const size_t grown = std::min(2 * capacity_, static_cast<size_t>(kMaxBSONSize));
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(bigger.get(), reusable_buf_.get(), end_);
      reusable_buf_ = std::move(bigger);
      capacity_ = grown;
      filled_ = false;
    }
    size_t want = std::max(need - (end_ - begin_), kReadChunk);
    want = std::min(want, capacity_ - end_);
    base::IoResult r = stream_->Read(std::span<char>(reusable_buf_.get() + end_, want));
    end_ += r.n;
    if (end_ == capacity_) filled_ = true;
    // Reported only when the bytes behind it are needed.
    if (r.err) stream_end_ = r.err;
  }
  return {};
}

std::optional<std::string_view> BSONSource::LoadNextBuffered() {
  const auto ended = [](const base::Error& err, size_t got, base::Error at_start) {
    if (!err.SameAs(base::ErrEOF())) return err;
    return got == 0 ? at_start : base::ErrUnexpectedEOF();
  };

  if (base::Error err = Fill(4)) {
    // The end of the stream before a document is the clean end.
    err_ = ended(err, end_ - begin_, base::Error());
    return std::nullopt;
  }
  const int32_t size = LoadLength(reusable_buf_.get() + begin_);
  if (!ValidSize(size)) {
    err_ = SizeError(size);
    return std::nullopt;
  }
  if (base::Error err = Fill(static_cast<size_t>(size))) {
    err_ = ended(err, end_ - begin_ - 4, base::Errorf("invalid bson: %v", base::ErrEOF()));
    return std::nullopt;
  }
  std::string_view doc(reusable_buf_.get() + begin_, static_cast<size_t>(size));
  begin_ += static_cast<size_t>(size);
  err_ = {};
  return doc;
}

bool BSONSource::NextIsBuffered() const {
  if (!reusable_buf_) return false;
  if (stream_end_) return true;
  const size_t have = end_ - begin_;
  if (have < 4) return false;
  const int32_t size = LoadLength(reusable_buf_.get() + begin_);
  return !ValidSize(size) || have >= static_cast<size_t>(size);
}

std::optional<std::string_view> BSONSource::LoadNextUnbuffered() {
  char header[4];
  base::IoResult r = base::ReadFull(*stream_, std::span<char>(header, 4));
  if (r.err) {
    err_ = r.n == 0 && r.err.SameAs(base::ErrEOF()) ? base::Error() : r.err;
    return std::nullopt;
  }
  const int32_t size = LoadLength(header);
  if (!ValidSize(size)) {
    err_ = SizeError(size);
    return std::nullopt;
  }
  // Grown as the bytes arrive, doubling from a small first step: a length
  // that the stream does not back costs no 16 MiB.
  owned_.assign(header, 4);
  while (owned_.size() < static_cast<size_t>(size)) {
    const size_t at = owned_.size();
    const size_t step = std::clamp(at, kFirstBuffer, kReadChunk);
    owned_.resize(at + std::min(static_cast<size_t>(size) - at, step));
    r = base::ReadFull(*stream_, std::span<char>(owned_.data() + at, owned_.size() - at));
    if (r.err) {
      err_ = r.err.SameAs(base::ErrEOF()) ? base::Errorf("invalid bson: %v", r.err) : r.err;
      return std::nullopt;
    }
  }
  err_ = {};
  return std::string_view(owned_);
}

base::Error BSONSource::Close() { return stream_->Close(); }

std::string BSONSource::TakeLast() { return std::move(owned_); }

}  // namespace common::db
