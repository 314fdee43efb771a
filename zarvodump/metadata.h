// The metadata file of a collection: its options and index definitions as
// one compact extended JSON text, which the restore uses to create the
// collection and its indexes again.
#pragma once

#include "base/error.h"
#include "common/db/session_provider.h"
#include "common/intents/intent.h"

namespace zarvodump {

// Reads the collection's indexes and writes its metadata file (opened and
// closed here). A collection dropped since discovery is logged and skipped.
base::Error dumpMetadata(common::db::SessionProvider& sessionProvider, const common::intents::IntentPtr& intent);

}  // namespace zarvodump
