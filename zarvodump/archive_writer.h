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
#include "common/intents/manager.h"
#include "zarvodump/copy.h"
#include "zarvodump/settings.h"

namespace zarvodump {

// The archive writer set {Out, Prelude, Mux} of archive mode and the thread
// of its multiplexer. Used by the run's thread only; the intents' archive
// inputs reach the multiplexer on their own.
struct Writer;

// Opens the archive output named by --archive and starts the multiplexer
// over it; the multiplexer notifies `shutdown` when its output fails, and
// the copies' stalls are its output's (notifier::ShareOutput).
std::expected<std::shared_ptr<Writer>, base::Error> startArchive(const Settings& settings,
                                                                 std::shared_ptr<notifier> shutdown);

// Gives the intent its archive input (and, when withMetadata, its in-memory
// metadata file) and its Location text.
void setArchiveFiles(Writer& archive, const Settings& settings, const common::intents::IntentPtr& intent,
                     bool withMetadata);

// Builds the prelude from the intents and writes it to the archive output,
// before any collection data.
base::Error writeArchivePrelude(Writer& archive, const common::intents::Manager& manager,
                                int32_t numParallelCollections, const std::string& serverVersion);

// Whether the archive output has taken nothing for kStalledOutputGrace
// (copy.h): the run ends without it and leaves the archive unfinished.
// Any thread.
bool archiveStalled(const Writer& archive);

// Ends the archive on every way out of the run once startArchive succeeded:
// no input opens after it, the multiplexer's result is merged into runErr
// ("archive writer: <mux>" or "archive writer: <run> / <mux>", caused by the
// multiplexer's error), and the result is returned; inputs left open
// (common::archive::ErrInputsLeftOpen) are merged only into a run that
// succeeded, a failed run's result is its own error. A run that failed does not
// wait for an output that has stalled (kStalledOutputGrace): its result is
// runErr, and the archive is left unfinished to the multiplexer, which ends
// with the process.
base::Error finishArchive(Writer& archive, base::Error runErr);

// The archive output for --archive: standard output for "-", <dir>/archive
// (archive.gz under --gzip) for an existing directory, else the named file;
// under --gzip the whole stream is compressed.
std::expected<std::shared_ptr<base::WriteCloser>, base::Error> getArchiveOut(const Settings& settings);

}  // namespace zarvodump
