// Building the archive's prelude from the dump's intents.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "base/error.h"
#include "common/archive/prelude.h"
#include "common/intents/manager.h"

namespace common::archive {

// A prelude whose header holds format version "0.1", the given server version
// text, this tool's version text and the given number of concurrent
// collections, with one entry per intent of manager.Intents(), in that order:
// database, collection and the metadata text its MetadataFile holds (empty
// without a metadata file), size 0. Every entry is logged at level 1 as
// "archive prelude %v.%v". Fails with "MetadataFile is not an
// archive.Metadata" when an intent has a metadata file of another kind.
// Called after every metadata file has been written.
std::expected<std::shared_ptr<Prelude>, base::Error> NewPrelude(const intents::Manager& manager,
                                                                int32_t concurrent_collections,
                                                                const std::string& server_version);

}  // namespace common::archive
