// The metadata file of a collection: its options and index definitions as
// one compact extended JSON text, which the restore uses to create the
// collection and its indexes again.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/db/session_provider.h"
#include "common/intents/intent.h"
#include "platform/bson/value.h"

namespace zarvodump {

// The metadata file's text: the collection's options (none: it has none) and
// its index definitions as the server listed them.
std::expected<std::string, base::Error> metadataText(std::string_view ns, const std::optional<bson::D>& options,
                                                     const std::vector<bson::D>& indexes);

// Reads the collection's indexes and writes its metadata file (opened and
// closed here). A collection dropped since discovery is logged and skipped.
base::Error dumpMetadata(common::db::SessionProvider& sessionProvider, const common::intents::IntentPtr& intent);

}  // namespace zarvodump
