// Reads arbitrary text with the extended JSON reader, both unordered and
// ordered, and converts what it gives into database values: no input may
// crash or abort, and a converted ordered document keeps its names in order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "common/bsonutil/bsonutil.h"
#include "common/json/decode.h"
#include "common/json/encode.h"

using namespace common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bson::Value any;
  if (!json::Unmarshal(text, &any)) {
    base::IgnoreError(bsonutil::ParseJSONValue(any), "fuzzing looks for crashes; this input may be refused");
    base::IgnoreError(bsonutil::ConvertJSONValueToBSON(any), "fuzzing looks for crashes; this input may be refused");
    if (auto* m = any.Get<bson::M>())
      base::IgnoreError(bsonutil::ConvertJSONDocumentToBSON(*m),
                        "fuzzing looks for crashes; this input may be refused");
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
    base::IgnoreError(json::Marshal(json::Box(bsonutil::MarshalD{ordered})),
                      "fuzzing looks for crashes; this input may be refused");
  }
  return 0;
}
