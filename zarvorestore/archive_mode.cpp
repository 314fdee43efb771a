// Restoring from an archive: opening the stream, reading its prelude, the
// intents' archive files, the namespace hand-shake with the demultiplexer and
// how its outcome settles the run's.
#include "zarvorestore/archive_mode.h"

#include <chrono>

#include "base/gzip.h"
#include "common/archive/explorer.h"
#include "common/log/log.h"
#include "zarvorestore/restore.h"

namespace zarvorestore {

using common::archive::Demultiplexer;
using common::intents::IntentPtr;
using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityTrace;

namespace {

// Standard input as the archive stream: closing it leaves it open.
class unclosedReader : public base::ReadCloser {
 public:
  explicit unclosedReader(base::Reader* in) : in_(in) {}
  base::IoResult Read(std::span<char> buf) override { return in_->Read(buf); }
  base::Error Close() override { return {}; }

 private:
  base::Reader* in_;
};

}  // namespace

// ---- archiveState ----

void archiveState::Start() {
  namespaceChan = std::make_shared<base::Chan<std::string>>(1);
  namespaceErrorChan = std::make_shared<base::Chan<base::Error>>(0);
  Archive.Demux->NamespaceChan = namespaceChan;
  Archive.Demux->NamespaceErrorChan = namespaceErrorChan;
  Archive.Demux->BeforeAnnounce = [routines = routines](size_t open) { return routines->BeforeAnnounce(open); };
  // The thread owns the demultiplexer, which owns the stream and the
  // consumers it writes to.
  thread_ = std::thread([demux = Archive.Demux] {
    base::IgnoreError(demux->Run(), "the demultiplexer keeps its result: the run asks Failure() and Wait()");
  });
}

base::Error archiveState::Failure() const {
  if (!Started()) return {};
  return Archive.Demux->Failure();
}

base::Error archiveState::Wait() const {
  if (!Started()) return {};
  return Archive.Demux->Wait();
}

void archiveState::Stop(const base::Error& reason) {
  if (!thread_.joinable()) return;
  if (!Archive.Demux->Finished()) {
    namespaceChan->Close(reason);
    namespaceErrorChan->Close(reason);
    // A demultiplexer waiting for an answer ends at once now; one reading on
    // gets a short while to reach the end or a closed queue.
    for (int i = 0; i < 200 && !Archive.Demux->Finished(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (Archive.Demux->Finished()) {
    thread_.join();
  } else {
    Log(VerbosityTrace, "the archive demultiplexer is still blocked; leaving it to end with the process");
    thread_.detach();
    detached_ = true;
  }
}

base::Error archiveState::Outranking(const base::Error& err) const {
  if (!err) return {};
  base::Error failure = Failure();
  if (base::Is(failure, common::archive::ErrReaderStopped())) return {};
  return failure;
}

// ---- The run's archive steps ----

std::expected<std::shared_ptr<base::ReadCloser>, base::Error> ZarvoRestore::getArchiveReader() {
  const std::string& name = InputOptions->Archive;
  std::unique_ptr<base::ReadCloser> source;
  if (name == "-") {
    source = std::make_unique<unclosedReader>(stdinReader ? stdinReader : &base::Stdin());
  } else {
    auto info = StatPath(name);
    if (!info) return std::unexpected(info.error());
    std::string file = name;
    if (info->dir) file = path::Join(name, InputOptions->Gzip ? "archive.gz" : "archive");
    auto opened = base::File::Open(file);
    if (!opened) return std::unexpected(opened.error());
    source = std::move(*opened);
  }
  if (!InputOptions->Gzip) return std::shared_ptr<base::ReadCloser>(std::move(source));
  // The whole stream is compressed; the decompressor reads from the source,
  // which it therefore outlives by nothing.
  auto gz = std::make_unique<base::GzipReader>(*source);
  return std::make_shared<wrappedReadCloser>(std::move(gz), std::move(source));
}

base::Error ZarvoRestore::openArchive(DirLikePtr& target) {
  auto in = getArchiveReader();
  if (!in) return in.error();
  archive = std::make_shared<archiveState>();
  archive->Archive.In = *in;
  archive->Archive.Prelude = std::make_shared<common::archive::Prelude>();
  archive->Location = InputOptions->Archive == "-" ? std::string("archive on stdin")
                                                   : base::Sprintf("archive '%v'", InputOptions->Archive);
  if (base::Error err = archive->Archive.Prelude->Read(*archive->Archive.In)) return err;
  // Only the oplog lives outside every database; any other collection
  // without one would land in whatever database the server defaults to.
  for (const auto& entry : archive->Archive.Prelude->NamespaceMetadatas) {
    if (entry->Database.empty() && entry->Collection != "oplog") {
      return common::archive::NewParserError(
          base::Sprintf("prelude entry of collection %q has an empty database name", entry->Collection));
    }
  }
  const auto& header = archive->Archive.Prelude->Header;
  Logf(VerbosityDetail, "archive format version \"%v\"", header.FormatVersion);
  Logf(VerbosityDetail, "archive server version \"%v\"", header.ServerVersion);
  Logf(VerbosityDetail, "archive tool version \"%v\"", header.ToolVersion);
  auto root = common::archive::NewPreludeExplorer(archive->Archive.Prelude);
  if (!root) return root.error();
  target = *root;
  return {};
}

void ZarvoRestore::prepareArchiveDemux() {
  // The header comes from the file: what it may raise the parallelism to is
  // capped, and it never lowers an insertion-worker count given by the user.
  auto p = common::archive::ApplyHeaderConcurrency(archive->Archive.Prelude->Header.ConcurrentCollections,
                                                   OutputOptions->NumParallelCollections,
                                                   OutputOptions->NumInsertionWorkers);
  if (p.Raised) {
    OutputOptions->NumParallelCollections = p.NumParallelCollections;
    OutputOptions->NumInsertionWorkers = p.NumInsertionWorkers;
    Logf(VerbosityAlways, "setting number of parallel collections to number of parallel collections in archive (%v)",
         p.HeaderValue);
  }
  archive->Archive.Demux = std::make_shared<Demultiplexer>(archive->Archive.In, archive->Archive.Prelude);
}

base::Error ZarvoRestore::archiveHandshake() {
  archive->Start();
  auto& namespaces = *archive->namespaceChan;
  for (;;) {
    std::optional<std::string> ns = namespaces.Recv();
    if (!ns) {
      // Closed with a reason: the stream failed; without one it has ended.
      if (base::Error reason = namespaces.Reason()) return reason;
      return {};
    }
    IntentPtr intent = manager->IntentForNamespace(*ns);
    if (!intent) return base::Errorf("no intent for collection in archive: %v", *ns);
    if (intent->IsSpecialCollection()) {
      Logf(VerbosityDetail, "special collection %v found", *ns);
      archive->namespaceErrorChan->Send(base::Error{});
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

void ZarvoRestore::useArchivePrioritizer() {
  manager->UsePrioritizer(archive->Archive.Demux->NewPrioritizer(manager.get()));
}

base::Error ZarvoRestore::archiveFailure() const { return archive ? archive->Failure() : base::Error(); }

base::Error ZarvoRestore::waitForArchive() const { return archive ? archive->Wait() : base::Error(); }

base::Error ZarvoRestore::finishArchive(base::Error err) {
  if (!archive) return err;
  // A failed stream is why the rest failed: its error is the run's.
  if (base::Error failure = archive->Outranking(err)) err = failure;
  archive->Stop(err ? err : base::NewError("the restore has ended"));
  return err;
}

void ZarvoRestore::releaseArchiveData(const IntentPtr& intent) {
  // A collection that failed before it read its data still holds the
  // demultiplexer, which waits to hand it the first document.
  if (!archive || !intent->BSONFile) return;
  if (dynamic_cast<common::archive::RegularCollectionReceiver*>(intent->BSONFile.get())) {
    base::IgnoreError(intent->BSONFile->Close(), "a receiver's Close only releases the demultiplexer and cannot fail");
  }
}

// ---- The scan's archive files ----

void ZarvoRestore::muteInArchive(const std::string& ns) {
  archive->Archive.Demux->Open(ns, std::make_shared<common::archive::MutedCollection>());
}

void ZarvoRestore::setArchiveData(const IntentPtr& intent) {
  intent->Location = archive->Location;
  // The data about to be given makes "system.indexes" special too.
  if (intent->IsSpecialCollection() || intent->C == "system.indexes") {
    // Read whole while the stream is read, before any worker starts.
    auto cache = std::make_shared<common::archive::SpecialCollectionCache>(intent);
    intent->BSONFile = cache;
    cache->Register(*archive->Archive.Demux);
    return;
  }
  // Registered with the demultiplexer when the prioritizer hands it out.
  intent->BSONFile = std::make_shared<common::archive::RegularCollectionReceiver>(intent, archive->Archive.Demux);
}

void ZarvoRestore::setArchiveMetadata(const IntentPtr& intent) {
  intent->MetadataLocation = archive->Location;
  // The prelude file finds its namespace through the intent, which the
  // manager drops once it has merged it into the data intent.
  archive->MetadataIntents.push_back(intent);
  intent->MetadataFile = std::make_shared<common::archive::MetadataPreludeFile>(intent, archive->Archive.Prelude);
}

}  // namespace zarvorestore
