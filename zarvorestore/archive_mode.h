// A restore from an archive stream: the stream and its prelude, the
// demultiplexer that reads the namespace blocks on a thread of its own, and
// the two queues over which it asks the run for consumers.
#pragma once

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

namespace zarvorestore {

// The collection pipeline's answer to a demultiplexer that is about to
// announce a namespace while the given number of namespaces are held open
// by their readers: it may start another restore routine to take the new
// one. Installed while the pipeline runs; without it nothing happens.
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

class archiveState {
 public:
  archiveState() = default;
  archiveState(const archiveState&) = delete;
  archiveState& operator=(const archiveState&) = delete;
  // Stops the demultiplexer thread if the run has not.
  ~archiveState() { Stop(base::NewError("the restore has ended")); }

  common::archive::Reader Archive;
  // "archive on stdin" or "archive '<name>'": where intents say their data lives.
  std::string Location;
  std::vector<common::intents::IntentPtr> MetadataIntents;
  std::shared_ptr<base::Chan<std::string>> namespaceChan;
  std::shared_ptr<base::Chan<base::Error>> namespaceErrorChan;
  std::shared_ptr<routineStarter> routines = std::make_shared<routineStarter>();

  // Hands the queues to the demultiplexer and starts its Run on a new thread.
  void Start();
  bool Started() const { return thread_.joinable() || detached_; }

  // The demultiplexer's error so far (empty while it runs or after a clean
  // end, and before it starts).
  base::Error Failure() const;
  // Waits until the demultiplexer has read the whole stream; its error.
  base::Error Wait() const;

  // The demultiplexer's error that outranks the run's own `err`: any but
  // the one a collection's reader caused by stopping early.
  base::Error Outranking(const base::Error& err) const;

  // Ends the run's use of the demultiplexer: queues still open are closed
  // with `reason`, so a demultiplexer waiting for an answer fails, and its
  // thread is joined. A demultiplexer still blocked on its input or on a
  // reader that has gone is left to end with the process; its thread owns
  // everything it uses. Idempotent.
  void Stop(const base::Error& reason);

 private:
  std::thread thread_;
  bool detached_ = false;
};

}  // namespace zarvorestore
