// The server as one run hands it out: every session, and every copy of one,
// is stopped when the run is cut off (StopSignal::CutOff), so that no command
// of a failed run keeps anyone waiting on the server and none goes out after.
#pragma once

#include <memory>

#include "zarvorestore/server.h"
#include "zarvorestore/stop_signal.h"

namespace zarvorestore {

// Over `server`, which must outlive the result and every session it hands
// out. Safe from as many threads as `server` is.
std::unique_ptr<Server> NewCutOffServer(Server& server, std::shared_ptr<StopSignal> stop);

}  // namespace zarvorestore
