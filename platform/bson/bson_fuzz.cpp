// Feeds arbitrary bytes to the validator; whatever it accepts must iterate,
// decode and encode again without faults, and the re-encoding must decode to
// the same values.
//
// Built and run by dev/fuzz (platform_bson_fuzz); its seeds are in
// corpus/platform_bson_fuzz/.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/bson/codec.h"
#include "platform/bson/raw.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Touches every element through the raw accessors, nested documents included.
void Walk(const bson::RawView& view, int depth) {
  Check(depth <= bson::kMaxNesting + 1);
  for (const bson::RawElement& e : view) {
    (void)e.key();
    (void)e.AsNumber();
    (void)e.AsInteger();
    (void)e.AsBinary();
    (void)e.AsRegex();
    (void)e.AsString();
    if (auto d = e.AsDocument()) Walk(*d, depth + 1);
    if (auto a = e.AsArray()) Walk(*a, depth + 1);
    (void)view.Lookup(e.key());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto view = bson::ParseRaw(bytes);
  if (!view) return 0;
  Walk(*view, 0);
  bson::D doc = view->ToD();
  (void)view->ToM();
  auto again = bson::Marshal(doc);
  Check(again.has_value());
  Check(!bson::Validate(*again));
  auto back = bson::UnmarshalD(*again);
  Check(back.has_value() && *back == doc);
  return 0;
}
