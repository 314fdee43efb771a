// Feeds arbitrary bytes to the message parser: it must reject or accept, never
// read out of bounds.
#include <cstddef>
#include <cstdint>

#include "platform/wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = wire::Parse(bytes);
  if (m) {
    auto f = wire::Encode(m->header.request_id, m->header.response_to, m->body);
    (void)f;
  }
  return 0;
}
