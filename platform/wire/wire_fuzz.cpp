// Feeds arbitrary bytes to the message parser: it must reject or accept, never
// read out of bounds. The length field is set to the input's size so that
// the fuzzer explores the bodies rather than the first checks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() >= 4 && bytes.size() < (1u << 24)) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(bytes.size() >> (8 * i));
  }
  if (bytes.size() >= 16 && bytes[13] == 0) {
    // One byte picks the operation, so that every kind is reached.
    static constexpr int32_t kOps[] = {1, 2002, 2004, 2005, 2007, 2013};
    int32_t op = kOps[static_cast<uint8_t>(bytes[12]) % 6];
    for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<char>(op >> (8 * i));
  }
  auto m = wire::Parse(bytes);
  if (m) {
    auto f = wire::Encode(m->header.request_id, m->header.response_to, m->body);
    if (f) base::IgnoreError(wire::Parse(f->Flatten()), "fuzzing looks for crashes; this input may be refused");
  }
  return 0;
}
