#include "zarvodump/archive_writer.h"

namespace zarvodump {

// The archive set of a run: output, prelude and multiplexer.
struct Writer {
  std::shared_ptr<base::WriteCloser> Out;
};

namespace {

const base::Error& errNoArchiveWriter() {
  static const base::Error err =
      base::NewError("--archive is not available in this build: dump to a directory with --out instead");
  return err;
}

}  // namespace

base::Error startArchive(ZarvoDump&) { return errNoArchiveWriter(); }

base::Error setArchiveFiles(ZarvoDump&, const common::intents::IntentPtr&, bool) { return errNoArchiveWriter(); }

base::Error writeArchivePrelude(ZarvoDump&, const std::string&) { return errNoArchiveWriter(); }

base::Error finishArchive(ZarvoDump&, base::Error runErr) { return runErr; }

std::expected<std::shared_ptr<base::WriteCloser>, base::Error> getArchiveOut(ZarvoDump&) {
  return std::unexpected(errNoArchiveWriter());
}

}  // namespace zarvodump
