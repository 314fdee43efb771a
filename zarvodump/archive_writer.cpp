#include "zarvodump/archive_writer.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/fspath.h"
#include "base/gzip.h"
#include "common/archive/metadata_file.h"
#include "common/archive/mux.h"
#include "common/archive/prelude_builder.h"
#include "common/log/log.h"
#include "zarvodump/names.h"

namespace zarvodump {

using common::log::Logf;
using common::log::VerbosityDetail;

// The archive set of a run: output, prelude and multiplexer, and the thread
// that runs the multiplexer's loop from startArchive to finishArchive.
struct Writer {
  std::shared_ptr<base::WriteCloser> Out;
  std::shared_ptr<common::archive::Prelude> Prelude;
  std::shared_ptr<common::archive::Multiplexer> Mux;
  std::thread muxThread;
};

namespace {

// The run's shutdown signal as the multiplexer sees it.
class shutdownNotifier : public common::archive::notifier {
 public:
  explicit shutdownNotifier(std::shared_ptr<zarvodump::notifier> n) : n_(std::move(n)) {}
  void Notify() override {
    if (n_) n_->Notify();
  }

 private:
  std::shared_ptr<zarvodump::notifier> n_;
};

// Standard output stays open: closing the archive only flushes it, which is
// where a closed pipe or a full device shows when the last bytes were buffered.
class nopCloseWriter : public base::WriteCloser {
 public:
  explicit nopCloseWriter(base::Writer* out) : out_(out) {}
  base::IoResult Write(std::string_view data) override { return out_->Write(data); }
  base::Error Close() override {
    if (auto* f = dynamic_cast<base::File*>(out_)) return f->Flush();
    return {};
  }

 private:
  base::Writer* out_;
};

// A gzip stream over a file: closing writes the gzip trailer, then closes
// the file (also when the trailer failed, so no handle stays open); the
// first failure is returned.
class wrappedWriteCloser : public base::WriteCloser {
 public:
  explicit wrappedWriteCloser(std::shared_ptr<base::WriteCloser> inner)
      : inner_(std::move(inner)), gzip_(std::make_unique<base::GzipWriter>(*inner_)) {}
  base::IoResult Write(std::string_view data) override { return gzip_->Write(data); }
  base::Error Close() override {
    base::Error err = gzip_->Close();
    base::Error innerErr = inner_->Close();
    return err ? err : innerErr;
  }

 private:
  std::shared_ptr<base::WriteCloser> inner_;
  std::unique_ptr<base::GzipWriter> gzip_;
};

// The archive file, each block handed to the system when the multiplexer
// writes it (a batch is up to 16 MiB, so this costs little): a full device
// shows at that write, before the collection is reported done. Opened as
// every file of the tools is, by its UTF-8 name (on Windows through the
// wide-character call, which takes any name).
class archiveFile : public base::WriteCloser {
 public:
  explicit archiveFile(std::unique_ptr<base::File> f) : f_(std::move(f)) {}
  base::IoResult Write(std::string_view data) override {
    base::IoResult r = f_->Write(data);
    if (!r.err) r.err = f_->Flush();
    return r;
  }
  base::Error Close() override { return f_->Close(); }

 private:
  std::unique_ptr<base::File> f_;
};

std::expected<std::shared_ptr<base::WriteCloser>, base::Error> createArchiveFile(const std::string& path) {
  auto f = base::File::Create(path);
  if (!f) return std::unexpected(f.error());
  return std::make_shared<archiveFile>(std::move(*f));
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(base::FsPath(path), ec);
}

}  // namespace

std::expected<std::shared_ptr<base::WriteCloser>, base::Error> getArchiveOut(const Settings& settings) {
  const std::string& value = settings.Archive;
  const bool gzip = settings.Gzip;
  std::shared_ptr<base::WriteCloser> out;
  if (value == "-") {
    base::Writer* stdoutWriter = settings.stdoutWriter ? settings.stdoutWriter : &base::Stdout();
    // Unbuffered, like the archive file; nothing has been written to it yet.
    if (stdoutWriter == &base::Stdout()) std::setvbuf(stdout, nullptr, _IONBF, 0);
    out = std::make_shared<nopCloseWriter>(stdoutWriter);
  } else {
    std::string path = isDirectory(value) ? joinPath({value, gzip ? "archive.gz" : "archive"}) : value;
    auto f = createArchiveFile(path);
    if (!f) return std::unexpected(f.error());
    out = std::move(*f);
  }
  if (gzip) out = std::make_shared<wrappedWriteCloser>(std::move(out));
  return out;
}

std::expected<std::shared_ptr<Writer>, base::Error> startArchive(const Settings& settings,
                                                                 std::shared_ptr<notifier> shutdown) {
  auto out = getArchiveOut(settings);
  if (!out) return std::unexpected(out.error());
  auto w = std::make_shared<Writer>();
  w->Out = *out;
  // The copies wait on the multiplexer, which takes their batches in turn:
  // what stalls is its output. Weak: the multiplexer holds the signal.
  w->Mux = common::archive::NewMultiplexer(w->Out, std::make_shared<shutdownNotifier>(shutdown));
  shutdown->ShareOutput(
      [mux = std::weak_ptr<common::archive::Multiplexer>(w->Mux)](std::chrono::steady_clock::duration grace) {
        auto m = mux.lock();
        return m && m->Stalled(grace);
      });
  try {
    w->muxThread = std::thread([mux = w->Mux] { mux->Run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(base::Errorf("cannot start the archive writer: %v", e.what()));
  }
  return w;
}

void setArchiveFiles(Writer& archive, const Settings& settings, const common::intents::IntentPtr& intent,
                     bool withMetadata) {
  intent->BSONFile = std::make_shared<common::archive::MuxIn>(intent, archive.Mux);
  const std::string& value = settings.Archive;
  intent->Location = value == "-" ? std::string("archive on stdout") : base::Sprintf("archive '%v'", value);
  if (withMetadata) intent->MetadataFile = std::make_shared<common::archive::MetadataFile>(intent);
}

base::Error writeArchivePrelude(Writer& archive, const common::intents::Manager& manager,
                                int32_t numParallelCollections, const std::string& serverVersion) {
  auto prelude = common::archive::NewPrelude(manager, numParallelCollections, serverVersion);
  if (!prelude) return base::Errorf("creating archive prelude: %v", prelude.error());
  archive.Prelude = *prelude;
  if (base::Error err = archive.Prelude->Write(*archive.Out)) {
    return base::Errorf("error writing metadata into archive: %v", err);
  }
  return {};
}

bool archiveStalled(const Writer& w) { return w.Mux->Stalled(kStalledOutputGrace); }

base::Error finishArchive(Writer& w, base::Error runErr) {
  // Every dump routine has ended by now, or waits on a stalled output, so no
  // input opens or writes after this; the multiplexer closes the output, once.
  std::optional<base::Error> finished = runErr ? w.Mux->FinishUnlessStalled(kStalledOutputGrace) : w.Mux->Finish();
  if (!finished) {
    Logf(VerbosityDetail, "archive writer: the output has taken nothing for %v seconds; the archive stays unfinished",
         kStalledOutputGrace.count());
    w.muxThread.detach();
    return runErr;
  }
  base::Error muxErr = *finished;
  if (w.muxThread.joinable()) w.muxThread.join();
  // Inputs left open by a run that failed are its routines given up on, or
  // their abandoned copies: the run's own error says what happened.
  if (runErr && base::Is(muxErr, common::archive::ErrInputsLeftOpen())) {
    Logf(VerbosityDetail, "archive writer: %v", muxErr);
    return runErr;
  }
  if (!muxErr) {
    common::log::Log(VerbosityDetail, "mux completed successfully");
    return runErr;
  }
  std::string text =
      runErr ? base::Sprintf("archive writer: %v / %v", runErr, muxErr) : base::Sprintf("archive writer: %v", muxErr);
  base::Error merged = base::Error::New(std::move(text), muxErr);
  Logf(VerbosityDetail, "%v", merged);
  return merged;
}

}  // namespace zarvodump
