// Reads arbitrary text with the extended JSON reader, both unordered and
// ordered, and converts what it gives into database values: no input may
// crash or abort, and a converted ordered document keeps its names in order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/bsonutil/bsonutil.h"
#include "common/json/decode.h"
#include "common/json/encode.h"

using namespace common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bson::Value any;
  if (!json::Unmarshal(text, &any)) {
    (void)bsonutil::ParseJSONValue(any);
    (void)bsonutil::ConvertJSONValueToBSON(any);
    if (auto* m = any.Get<bson::M>()) (void)bsonutil::ConvertJSONDocumentToBSON(*m);
  }
  bson::D ordered;
  if (!json::Unmarshal(text, &ordered)) {
    auto got = bsonutil::GetExtendedBsonD(ordered);
    if (got) {
      if (got->size() != ordered.size()) abort();
      for (size_t i = 0; i < ordered.size(); ++i) {
        if ((*got)[i].key != ordered[i].key) abort();
      }
    }
    (void)json::Marshal(json::Box(bsonutil::MarshalD{ordered}));
  }
  return 0;
}
