// Feeds arbitrary bytes to the prelude reader and then to the demultiplexer
// (every namespace of the prelude muted, no announcements), as a restore
// reading a damaged archive would.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "common/archive/demux.h"
#include "common/archive/explorer.h"
#include "common/archive/prelude.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace common::archive;
  auto in = std::make_shared<base::StringReader>(std::string(reinterpret_cast<const char*>(data), size));
  auto prelude = std::make_shared<Prelude>();
  if (prelude->Read(*in)) return 0;
  auto root = NewPreludeExplorer(prelude).value();
  if (auto top = root->ReadDir()) {
    for (const auto& e : *top) {
      (void)e->Path();
      (void)e->Size();
      if (e->IsDir()) base::IgnoreError(e->ReadDir(), "fuzzing looks for crashes; this input may be refused");
    }
  }
  Demultiplexer demux(in, prelude);
  for (const auto& entry : prelude->NamespaceMetadatas) {
    demux.Open(entry->Database + "." + entry->Collection, std::make_shared<MutedCollection>());
  }
  base::IgnoreError(demux.Run(), "fuzzing looks for crashes; this input may be refused");
  return 0;
}
