// Any byte stream: BSONSource returns only documents whose length prefix
// matches their size and lies in range, and ends with a clean end or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/db/bson_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  for (bool buffered : {true, false}) {
    auto stream = std::make_unique<base::StringReader>(input);
    auto src = buffered ? common::db::OpenBSONSource(std::move(stream))
                        : common::db::OpenBSONSourceUnbuffered(std::move(stream));
    size_t consumed = 0;
    while (auto doc = src->LoadNext()) {
      int32_t len;
      std::memcpy(&len, doc->data(), 4);
      if (len < 5 || static_cast<size_t>(len) != doc->size()) std::abort();
      if (input.compare(consumed, doc->size(), *doc) != 0) std::abort();
      consumed += doc->size();
    }
    if (!src->Err() && consumed != input.size()) std::abort();
  }
  return 0;
}
