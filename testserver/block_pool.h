// Blocks of memory the stand-in server stores documents in: the blocks a
// collection copies documents into, and the buffers connections read
// messages into (whose inserted documents are then kept where they are).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace testserver {

inline constexpr size_t kBlockSize = 4 * 1024 * 1024;

// Blocks are kept for reuse once nothing holds them any more, as a storage
// engine keeps its pages: refilling warm memory costs no page faults.
class BlockPool {
 public:
  static BlockPool& Get();
  // A block of kBlockSize bytes, uninitialised; it comes back to the pool
  // when the last holder lets go.
  std::shared_ptr<char[]> Take();

 private:
  void Give(char* b);
  static constexpr size_t kMaxFree = 64;  // 256 MiB
  std::mutex mu_;
  std::vector<char*> free_;
};

}  // namespace testserver
