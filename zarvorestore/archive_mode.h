// A restore from an archive stream: the stream and its prelude, the
// demultiplexer that reads the namespace blocks on a thread of its own, the
// two queues over which it asks the run for consumers, and how its outcome
// settles the run's.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/io.h"
#include "common/archive/demux.h"
#include "common/intents/manager.h"
#include "zarvorestore/fs_view.h"
#include "zarvorestore/options.h"
#include "zarvorestore/scan.h"

namespace zarvorestore {

// The collection restorer's answer to a demultiplexer that is about to
// announce a namespace while the given number of namespaces are held open
// by their readers: it may start another restore routine to take the new
// one. Installed while the restorer runs; without it nothing happens.
class routineStarter {
 public:
  // Installs fn (empty: removes it), after any call under way has returned.
  void Set(std::function<base::Error(size_t open)> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  base::Error BeforeAnnounce(size_t open) {
    std::lock_guard lock(mu_);
    return fn_ ? fn_(open) : base::Error();
  }

 private:
  std::mutex mu_;
  std::function<base::Error(size_t)> fn_;  // guarded by mu_
};

// The archive input of one run. Not thread-safe by itself: the run and its
// scan call it on the run's thread, in the order of the methods below; only
// releaseArchiveData (which touches nothing but the intent) is called from
// the restore routines, and the routine starter has its own lock. The
// demultiplexer thread owns what it uses, so it may outlive this object (see
// finishArchive).
class ArchiveInput : public ArchiveFiles {
 public:
  // name: --archive's value ("-" for standard input); gzip: the whole stream
  // is compressed; stdinReader: standard input, or null for the process's.
  ArchiveInput(std::string name, bool gzip, base::Reader* stdinReader);
  ArchiveInput(const ArchiveInput&) = delete;
  ArchiveInput& operator=(const ArchiveInput&) = delete;
  // Stops the demultiplexer thread if the run has not.
  ~ArchiveInput() override;

  // The stream: the named file, "archive" (under gzip "archive.gz") in the
  // named directory, or standard input, which closing leaves open. The
  // file's open or stat error, unchanged.
  std::expected<std::shared_ptr<base::ReadCloser>, base::Error> getArchiveReader() const;
  // Opens the stream and reads its prelude; target becomes the dump root the
  // prelude describes. The prelude's own error unchanged, or a parser error
  // for an entry without a database other than the oplog.
  base::Error openArchive(DirLikePtr& target);
  // Raises the worker counts in output as far as the archive's header asks
  // (capped; never lowering an insertion-worker count given by the user), and
  // makes the demultiplexer. After openArchive, before the scan.
  void prepareArchiveDemux(OutputOptions& output);
  // Starts the demultiplexer and answers for the special collections ahead
  // of the first regular one, which it leaves for the prioritizer. The
  // stream's error; "no intent for collection in archive: <ns>" for a
  // namespace the scan made no intent for.
  base::Error archiveHandshake(common::intents::Manager& manager);
  // Finalizes the manager with the demultiplexer's prioritizer: intents come
  // out in the order the stream announces them.
  void useArchivePrioritizer(common::intents::Manager& manager);
  // Installs (empty: removes) the collection restorer's routine starter, see
  // routineStarter.
  void SetRoutineStarter(std::function<base::Error(size_t open)> fn) { routines_->Set(std::move(fn)); }

  // The demultiplexer's error so far (empty while it runs or after a clean
  // end, and before it starts).
  base::Error archiveFailure() const;
  // Waits until the demultiplexer has read the whole stream; its error.
  base::Error waitForArchive() const;
  // Ends the run's use of the stream and returns the run's result: a failed
  // stream's error outranks the run's own `err` (which it caused), except
  // the one a collection's reader caused by stopping early. Queues still
  // open are closed with the result, so a demultiplexer waiting for an answer
  // fails, and its thread is joined; one still blocked on its input or on a
  // reader that has gone is left to end with the process. Idempotent.
  base::Error finishArchive(base::Error err);
  // A collection that failed before it read its data still holds the
  // demultiplexer, which waits to hand it the first document: lets it go.
  void releaseArchiveData(const common::intents::IntentPtr& intent);

  // The scan's archive files: a namespace nobody restores is read past; data
  // and metadata come from the stream and its prelude.
  void Mute(const std::string& ns) override;
  void SetData(const common::intents::IntentPtr& intent) override;
  void SetMetadata(const common::intents::IntentPtr& intent) override;

 private:
  // Hands the queues to the demultiplexer and starts its Run on a new thread;
  // a thread that cannot start is the error "cannot start the archive
  // demultiplexer: <reason>", and nothing has started then.
  base::Error start();
  bool started() const { return thread_.joinable() || detached_; }
  // The demultiplexer's error that outranks the run's own `err`.
  base::Error outranking(const base::Error& err) const;
  void stop(const base::Error& reason);

  // Fixed after construction.
  const std::string name_;
  const bool gzip_;
  base::Reader* const stdinReader_;
  const std::shared_ptr<routineStarter> routines_ = std::make_shared<routineStarter>();

  // Set by openArchive and prepareArchiveDemux, before the demultiplexer
  // starts; only read after.
  common::archive::Reader archive;
  // "archive on stdin" or "archive '<name>'": where intents say their data lives.
  std::string location_;
  // The prelude files find their namespace through these intents, which the
  // manager drops once it has merged them into the data intents.
  std::vector<common::intents::IntentPtr> metadataIntents_;
  // Made by start(); the demultiplexer holds them too.
  std::shared_ptr<base::Chan<std::string>> namespaceChan;
  std::shared_ptr<base::Chan<base::Error>> namespaceErrorChan;
  // The demultiplexer's thread: started, joined or detached on the run's thread.
  std::thread thread_;
  bool detached_ = false;
};

}  // namespace zarvorestore
