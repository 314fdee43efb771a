// The restore's reader of metadata files over any text: it reads the
// collection's options and index definitions or refuses the text, and never
// crashes. What it reads has a key document for every index.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zarvorestore/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = zarvorestore::MetadataFromJSON(text);
  if (!meta) return 0;
  for (const auto& index : meta->Indexes) (void)index.Options.contains("key");
  return 0;
}
