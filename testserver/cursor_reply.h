// A cursor reply ({cursor: {id, ns, firstBatch|nextBatch: [...]}, ok: 1})
// written as pieces that borrow the stored documents, so a batch of up to
// 16 MiB goes to the socket without being copied into a reply document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/engine.h"

namespace testserver {

struct CursorBatch {
  int64_t id = 0;
  std::string ns;
  const char* batch_name = "firstBatch";  // or "nextBatch"
  std::vector<DocPtr> docs;
};

// Appends to pieces the reply document's bytes: the same bytes as encoding
// {cursor: {id, ns, <batch_name>: [docs...]}, ok: 1.0}. The pieces point
// into scratch (which is overwritten and must not change while they are
// used) and into the batch's documents (kept alive by batch). Returns the
// document's length.
size_t AppendCursorReply(const CursorBatch& batch, std::string& scratch, std::vector<std::string_view>& pieces);

}  // namespace testserver
