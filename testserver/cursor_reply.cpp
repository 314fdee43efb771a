#include "testserver/cursor_reply.h"

#include <charconv>
#include <cstring>

#include "testserver/bsonio.h"

namespace testserver {

size_t AppendCursorReply(const CursorBatch& batch, std::string& scratch, std::vector<std::string_view>& pieces) {
  // scratch holds, in order: the head (up to the batch's first element),
  // each element's kind and key, then the tail. Offsets are taken while it
  // grows; views are made once it is complete.
  scratch.clear();
  size_t docs_bytes = 0;
  for (const auto& d : batch.docs) docs_bytes += d->size();

  PutI32(scratch, 0);  // the reply's length, set below
  scratch += '\x03';
  scratch.append("cursor", 7);
  const size_t cursor_len_at = scratch.size();
  PutI32(scratch, 0);
  scratch += '\x12';
  scratch.append("id", 3);
  PutI64(scratch, batch.id);
  scratch += '\x02';
  scratch.append("ns", 3);
  PutI32(scratch, static_cast<int32_t>(batch.ns.size() + 1));
  scratch.append(batch.ns);
  scratch += '\0';
  scratch += '\x04';
  scratch.append(batch.batch_name);
  scratch += '\0';
  const size_t array_len_at = scratch.size();
  PutI32(scratch, 0);
  const size_t head_end = scratch.size();

  std::vector<size_t> key_ends;
  key_ends.reserve(batch.docs.size());
  char digits[24];
  for (size_t i = 0; i < batch.docs.size(); ++i) {
    scratch += '\x03';
    auto r = std::to_chars(digits, digits + sizeof digits, i);
    scratch.append(digits, r.ptr);
    scratch += '\0';
    key_ends.push_back(scratch.size());
  }
  const size_t keys_bytes = scratch.size() - head_end;

  const size_t tail_start = scratch.size();
  scratch += '\0';  // the array's end
  scratch += '\0';  // the cursor document's end
  scratch += '\x01';
  scratch.append("ok", 3);
  const double one = 1.0;
  uint64_t bits;
  static_assert(sizeof bits == sizeof one);
  std::memcpy(&bits, &one, sizeof bits);
  PutI64(scratch, static_cast<int64_t>(bits));
  scratch += '\0';

  const size_t array_len = 4 + keys_bytes + docs_bytes + 1;
  const size_t cursor_len = (array_len_at - cursor_len_at) + array_len + 1;
  const size_t total = scratch.size() + docs_bytes;
  SetI32(scratch, 0, static_cast<int32_t>(total));
  SetI32(scratch, cursor_len_at, static_cast<int32_t>(cursor_len));
  SetI32(scratch, array_len_at, static_cast<int32_t>(array_len));

  std::string_view all(scratch);
  pieces.push_back(all.substr(0, head_end));
  size_t key_start = head_end;
  for (size_t i = 0; i < batch.docs.size(); ++i) {
    pieces.push_back(all.substr(key_start, key_ends[i] - key_start));
    pieces.push_back(*batch.docs[i]);
    key_start = key_ends[i];
  }
  pieces.push_back(all.substr(tail_start));
  return total;
}

}  // namespace testserver
