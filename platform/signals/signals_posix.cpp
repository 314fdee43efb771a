#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/abort.h"
#include "platform/signals/signals.h"

namespace platform::signals {

void WatchInterrupts(std::function<void()> on_interrupt) {
  WatchInterrupts(std::move(on_interrupt), InterruptSources{});
}

void WatchInterrupts(std::function<void()> on_interrupt, InterruptSources extra) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (extra.hangup) sigaddset(&set, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) base::Abort("cannot block interrupt signals");
  std::thread([set, on_interrupt = std::move(on_interrupt)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) on_interrupt();
    }
  }).detach();
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void ForceExit(int status) {
#ifdef SYS_exit_group
  // The system call itself: a runtime's _exit may do more first (the thread
  // sanitizer's flushes the standard streams).
  syscall(SYS_exit_group, status);
#endif
  _exit(status);
}

}  // namespace platform::signals
