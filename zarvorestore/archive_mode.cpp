// The archive input: opening the stream, reading its prelude, the intents'
// archive files, the namespace hand-shake with the demultiplexer and how its
// outcome settles the run's.
#include "zarvorestore/archive_mode.h"

#ifdef __linux__
#include <fcntl.h>
#endif

#include <chrono>
#include <system_error>

#include "base/buffered_reader.h"
#include "base/gzip.h"
#include "common/archive/explorer.h"
#include "common/log/log.h"
#include "platform/console/console.h"
#include "zarvorestore/input_files.h"
#include "zarvorestore/path.h"

namespace zarvorestore {

using common::archive::Demultiplexer;
using common::intents::IntentPtr;
using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityTrace;

namespace {

constexpr size_t kArchiveReadBuffer = 1 << 20;

// Standard input as the archive stream: closing it leaves it open.
class unclosedReader : public base::ReadCloser {
 public:
  explicit unclosedReader(base::Reader* in) : in_(in) {}
  base::IoResult Read(std::span<char> buf) override { return in_->Read(buf); }
  base::Error Close() override { return {}; }

 private:
  base::Reader* in_;
};

// A pipe on standard input holds 64 KiB by default: the writer stalls each
// time it has written that much until the restore has read it. A larger pipe
// lets both sides run on; Linux alone can grow it, and a pipe that cannot
// grow (or no pipe at all) stays as it is.
void growStdinPipe() {
#if defined(__linux__) && defined(F_SETPIPE_SZ)
  constexpr int kPipeBytes = 1 << 20;
  int now = fcntl(0, F_GETPIPE_SZ);
  if (now > 0 && now < kPipeBytes) (void)fcntl(0, F_SETPIPE_SZ, kPipeBytes);
#endif
}

}  // namespace

ArchiveInput::ArchiveInput(std::string name, bool gzip, base::Reader* stdinReader)
    : name_(std::move(name)), gzip_(gzip), stdinReader_(stdinReader) {}

ArchiveInput::~ArchiveInput() { stop(base::NewError("the restore has ended")); }

// ---- The stream and its prelude ----

std::expected<std::shared_ptr<base::ReadCloser>, base::Error> ArchiveInput::getArchiveReader() const {
  std::unique_ptr<base::ReadCloser> source;
  if (name_ == "-") {
    growStdinPipe();
    // Read straight from the system: a stdio read waits until it has the
    // whole amount asked for.
    static platform::RawStdin processStdin;
    source = std::make_unique<unclosedReader>(stdinReader_ ? stdinReader_ : &processStdin);
  } else {
    auto info = StatPath(name_);
    if (!info) return std::unexpected(info.error());
    std::string file = name_;
    if (info->dir) file = path::Join(name_, gzip_ ? "archive.gz" : "archive");
    auto opened = base::File::Open(file);
    if (!opened) return std::unexpected(opened.error());
    source = std::move(*opened);
  }
  if (!gzip_) {
    // The parser reads each item's length and then the item: without a
    // buffer of its own every one of those reads would reach the file or the
    // pipe. The buffer is filled by one read of the source, which on standard
    // input (read straight from the system) returns what the pipe holds at
    // once rather than waiting for a whole megabyte; the decompressor hands
    // out its output from large chunks already.
    return std::make_shared<base::BufferedReader>(std::move(source), kArchiveReadBuffer);
  }
  // The whole stream is compressed; the decompressor reads from the source,
  // which it therefore outlives by nothing.
  auto gz = std::make_unique<base::GzipReader>(*source);
  return std::make_shared<wrappedReadCloser>(std::move(gz), std::move(source));
}

base::Error ArchiveInput::openArchive(DirLikePtr& target) {
  auto in = getArchiveReader();
  if (!in) return in.error();
  archive.In = *in;
  archive.Prelude = std::make_shared<common::archive::Prelude>();
  location_ = name_ == "-" ? std::string("archive on stdin") : base::Sprintf("archive '%v'", name_);
  if (base::Error err = archive.Prelude->Read(*archive.In)) return err;
  // Only the oplog lives outside every database; any other collection
  // without one would land in whatever database the server defaults to.
  for (const auto& entry : archive.Prelude->NamespaceMetadatas) {
    if (entry->Database.empty() && entry->Collection != "oplog") {
      return common::archive::NewParserError(
          base::Sprintf("prelude entry of collection %q has an empty database name", entry->Collection));
    }
  }
  const auto& header = archive.Prelude->Header;
  Logf(VerbosityDetail, "archive format version \"%v\"", header.FormatVersion);
  Logf(VerbosityDetail, "archive server version \"%v\"", header.ServerVersion);
  Logf(VerbosityDetail, "archive tool version \"%v\"", header.ToolVersion);
  auto root = common::archive::NewPreludeExplorer(archive.Prelude);
  if (!root) return root.error();
  target = *root;
  return {};
}

void ArchiveInput::prepareArchiveDemux(OutputOptions& output) {
  // The header comes from the file: what it may raise the parallelism to is
  // capped, and it never lowers an insertion-worker count given by the user.
  auto p = common::archive::ApplyHeaderConcurrency(archive.Prelude->Header.ConcurrentCollections,
                                                   output.NumParallelCollections, output.NumInsertionWorkers);
  if (p.Raised) {
    output.NumParallelCollections = p.NumParallelCollections;
    output.NumInsertionWorkers = p.NumInsertionWorkers;
    Logf(VerbosityAlways, "setting number of parallel collections to number of parallel collections in archive (%v)",
         p.HeaderValue);
  }
  archive.Demux = std::make_shared<Demultiplexer>(archive.In, archive.Prelude);
}

// ---- The demultiplexer's part in the run ----

base::Error ArchiveInput::start() {
  namespaceChan = std::make_shared<base::Chan<std::string>>(1);
  namespaceErrorChan = std::make_shared<base::Chan<base::Error>>(0);
  archive.Demux->NamespaceChan = namespaceChan;
  archive.Demux->NamespaceErrorChan = namespaceErrorChan;
  archive.Demux->BeforeAnnounce = [routines = routines_](size_t open) { return routines->BeforeAnnounce(open); };
  // The thread owns the demultiplexer, which owns the stream and the
  // consumers it writes to.
  try {
    thread_ = std::thread([demux = archive.Demux] {
      base::IgnoreError(demux->Run(), "the demultiplexer keeps its result: the run asks Failure() and Wait()");
    });
  } catch (const std::system_error& e) {
    return base::Errorf("cannot start the archive demultiplexer: %v", e.what());
  }
  return {};
}

base::Error ArchiveInput::archiveHandshake(common::intents::Manager& manager) {
  if (base::Error err = start()) return err;
  auto& namespaces = *namespaceChan;
  for (;;) {
    std::optional<std::string> ns = namespaces.Recv();
    if (!ns) {
      // Closed with a reason: the stream failed; without one it has ended.
      if (base::Error reason = namespaces.Reason()) return reason;
      return {};
    }
    IntentPtr intent = manager.IntentForNamespace(*ns);
    if (!intent) return base::Errorf("no intent for collection in archive: %v", *ns);
    if (intent->IsSpecialCollection()) {
      Logf(VerbosityDetail, "special collection %v found", *ns);
      namespaceErrorChan->Send(base::Error{});
      continue;
    }
    Logf(VerbosityDetail, "first non special collection %v found. The demultiplexer will handle it and the remainder",
         *ns);
    // The demultiplexer waits for the answer, so the one slot is free: the
    // prioritizer takes the namespace from there.
    namespaces.Send(*ns);
    return {};
  }
}

void ArchiveInput::useArchivePrioritizer(common::intents::Manager& manager) {
  manager.UsePrioritizer(archive.Demux->NewPrioritizer(&manager));
}

base::Error ArchiveInput::archiveFailure() const {
  if (!started()) return {};
  return archive.Demux->Failure();
}

base::Error ArchiveInput::waitForArchive() const {
  if (!started()) return {};
  return archive.Demux->Wait();
}

base::Error ArchiveInput::outranking(const base::Error& err) const {
  if (!err) return {};
  base::Error failure = archiveFailure();
  if (base::Is(failure, common::archive::ErrReaderStopped())) return {};
  return failure;
}

base::Error ArchiveInput::finishArchive(base::Error err) {
  // A failed stream is why the rest failed: its error is the run's.
  if (base::Error failure = outranking(err)) err = failure;
  stop(err ? err : base::NewError("the restore has ended"));
  return err;
}

void ArchiveInput::stop(const base::Error& reason) {
  if (!thread_.joinable()) return;
  if (!archive.Demux->Finished()) {
    namespaceChan->Close(reason);
    namespaceErrorChan->Close(reason);
    // A demultiplexer waiting for an answer ends at once now; one reading on
    // gets a short while to reach the end or a closed queue.
    for (int i = 0; i < 200 && !archive.Demux->Finished(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (archive.Demux->Finished()) {
    thread_.join();
  } else {
    Log(VerbosityTrace, "the archive demultiplexer is still blocked; leaving it to end with the process");
    thread_.detach();
    detached_ = true;
  }
}

void ArchiveInput::releaseArchiveData(const IntentPtr& intent) {
  if (!intent->BSONFile) return;
  if (dynamic_cast<common::archive::RegularCollectionReceiver*>(intent->BSONFile.get())) {
    base::IgnoreError(intent->BSONFile->Close(), "a receiver's Close only releases the demultiplexer and cannot fail");
  }
}

// ---- The scan's archive files ----

void ArchiveInput::Mute(const std::string& ns) {
  archive.Demux->Open(ns, std::make_shared<common::archive::MutedCollection>());
}

void ArchiveInput::SetData(const IntentPtr& intent) {
  intent->Location = location_;
  // The data about to be given makes "system.indexes" special too.
  if (intent->IsSpecialCollection() || intent->C == "system.indexes") {
    // Read whole while the stream is read, before any worker starts.
    auto cache = std::make_shared<common::archive::SpecialCollectionCache>(intent);
    intent->BSONFile = cache;
    cache->Register(*archive.Demux);
    return;
  }
  // Registered with the demultiplexer when the prioritizer hands it out.
  intent->BSONFile = std::make_shared<common::archive::RegularCollectionReceiver>(intent, archive.Demux);
}

void ArchiveInput::SetMetadata(const IntentPtr& intent) {
  intent->MetadataLocation = location_;
  metadataIntents_.push_back(intent);
  intent->MetadataFile = std::make_shared<common::archive::MetadataPreludeFile>(intent, archive.Prelude);
}

}  // namespace zarvorestore
