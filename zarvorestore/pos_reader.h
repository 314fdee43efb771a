// Readers that count how many bytes have passed through them, so that a
// progress bar on another thread can ask how far a file has been read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/io.h"

namespace zarvorestore {

// A readable, closable stream that reports how many bytes it has consumed.
// Pos may be called from any thread while another one reads.
class PosReader : public base::ReadCloser {
 public:
  virtual int64_t Pos() = 0;
};

// Counts the bytes that pass through a stream: one it owns (closed by Close)
// or one it borrows (left open by Close; it must outlive the tracker).
class posTrackingReader : public PosReader {
 public:
  explicit posTrackingReader(std::unique_ptr<base::ReadCloser> stream) : owned_(std::move(stream)), in_(owned_.get()) {}
  explicit posTrackingReader(base::Reader& borrowed) : in_(&borrowed) {}
  base::IoResult Read(std::span<char> buf) override;
  base::Error Close() override { return owned_ ? owned_->Close() : base::Error(); }
  int64_t Pos() override { return pos_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<base::ReadCloser> owned_;
  base::Reader* in_;
  std::atomic<int64_t> pos_{0};
};

// Reads from one reader and reports the position of another: decompressed
// data, with the compressed file's position.
class mixedPosTrackingReader : public PosReader {
 public:
  // readHolder may read from posHolder, so it is destroyed first.
  mixedPosTrackingReader(std::unique_ptr<PosReader> readHolder, std::unique_ptr<PosReader> posHolder)
      : posHolder_(std::move(posHolder)), readHolder_(std::move(readHolder)) {}
  base::IoResult Read(std::span<char> buf) override { return readHolder_->Read(buf); }
  int64_t Pos() override { return posHolder_->Pos(); }
  // Closes readHolder and, when that succeeded, posHolder.
  base::Error Close() override;

 private:
  std::unique_ptr<PosReader> posHolder_;
  std::unique_ptr<PosReader> readHolder_;
};

}  // namespace zarvorestore
