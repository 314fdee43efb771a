/*
 * Passes reads through and adds their byte counts, including those of reads that also return an
 * error, to the running total.
 */
#include "zarvorestore/pos_reader.h"

namespace zarvorestore {

base::IoResult posTrackingReader::Read(std::span<char> buf) {
  base::IoResult r = in_->Read(buf);
  pos_.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
  return r;
}

base::Error mixedPosTrackingReader::Close() {
  if (base::Error err = readHolder_->Close()) return err;
  return posHolder_->Close();
}

}  // namespace zarvorestore
