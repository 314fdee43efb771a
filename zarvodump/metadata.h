// The metadata file of a collection: its options and index definitions as
// one compact extended JSON text, which the restore uses to create the
// collection and its indexes again.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/db/session_provider.h"
#include "common/intents/intent.h"
#include "platform/bson/value.h"

namespace zarvodump {

// The text of a metadata file, built from the collection's options (none:
// no "options" member) and its index definitions in listing order. The
// errors are dumpMetadata's, ns naming the collection.
class MetadataText {
 public:
  base::Error SetOptions(const bson::D& options);
  base::Error AddIndex(const bson::D& index);
  std::expected<std::string, base::Error> Marshal(const std::string& ns) const;

 private:
  std::optional<bson::Value> options_;
  std::vector<bson::Value> indexes_;
};

// Reads the collection's indexes and writes its metadata file (opened and
// closed here). A collection dropped since discovery is logged and skipped.
base::Error dumpMetadata(common::db::SessionProvider& sessionProvider, const common::intents::IntentPtr& intent);

}  // namespace zarvodump
