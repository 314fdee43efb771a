#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "platform/signals/signals.h"

namespace platform::signals {

base::Error WatchInterrupts(std::function<void()> on_interrupt) {
  return WatchInterrupts(std::move(on_interrupt), InterruptSources{});
}

base::Error WatchInterrupts(std::function<void()> on_interrupt, InterruptSources extra) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (extra.hangup) sigaddset(&set, SIGHUP);
  sigset_t before;
  if (int err = pthread_sigmask(SIG_BLOCK, &set, &before); err != 0) {
    return base::Errorf("cannot start the interrupt watcher: %v", std::strerror(err));
  }
  try {
    std::thread([set, on_interrupt = std::move(on_interrupt)] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) on_interrupt();
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Nobody would take them: the signals go back to their default effect.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return base::Errorf("cannot start the interrupt watcher: %v", e.what());
  }
  return {};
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
