// Archive mode (--archive): every collection goes into one archive stream
// instead of a dump directory. The run reaches the archive writer only
// through the functions below.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "common/intents/intent.h"
#include "zarvodump/dump.h"

namespace zarvodump {

// Opens the archive output named by --archive and starts the multiplexer
// over it (run.archive is set on success).
base::Error startArchive(ZarvoDump& run);

// Gives the intent its archive input (and, when withMetadata, its in-memory
// metadata file) and its Location text.
base::Error setArchiveFiles(ZarvoDump& run, const common::intents::IntentPtr& intent, bool withMetadata);

// Builds the prelude from the intents and writes it to the archive output,
// before any collection data.
base::Error writeArchivePrelude(ZarvoDump& run, const std::string& serverVersion);

// Ends the archive on every way out of the run once startArchive succeeded:
// no input opens after it, the multiplexer's result is merged into runErr
// ("archive writer: <mux>" or "archive writer: <run> / <mux>", caused by the
// multiplexer's error), and the result is returned.
base::Error finishArchive(ZarvoDump& run, base::Error runErr);

// The archive output for --archive: standard output for "-", <dir>/archive
// (archive.gz under --gzip) for an existing directory, else the named file;
// under --gzip the whole stream is compressed.
std::expected<std::shared_ptr<base::WriteCloser>, base::Error> getArchiveOut(ZarvoDump& run);

}  // namespace zarvodump
