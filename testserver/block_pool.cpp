#include "testserver/block_pool.h"

namespace testserver {

BlockPool& BlockPool::Get() {
  static BlockPool* pool = new BlockPool;  // never destroyed: blocks may return late
  return *pool;
}

std::shared_ptr<char[]> BlockPool::Take() {
  char* p = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      p = free_.back();
      free_.pop_back();
    }
  }
  if (!p) p = new char[kBlockSize];  // left uninitialised: every byte is written before use
  return std::shared_ptr<char[]>(p, [](char* b) { Get().Give(b); });
}

void BlockPool::Give(char* b) {
  {
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) {
      free_.push_back(b);
      return;
    }
  }
  delete[] b;
}

}  // namespace testserver
