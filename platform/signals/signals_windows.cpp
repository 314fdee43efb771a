#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "platform/signals/signals.h"

namespace platform::signals {

namespace {

std::function<void()>* g_on_interrupt = nullptr;
bool g_close_counts = false;  // CTRL_CLOSE_EVENT counts as an interrupt
std::mutex g_mu;              // one call at a time, like the POSIX watcher thread

// The system runs this on a thread of its own, not in an interrupt context.
BOOL WINAPI ConsoleHandler(DWORD type) {
  bool counts = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || (type == CTRL_CLOSE_EVENT && g_close_counts);
  if (!counts) return FALSE;
  std::lock_guard lock(g_mu);
  if (g_on_interrupt) (*g_on_interrupt)();
  return TRUE;
}

}  // namespace

base::Error WatchInterrupts(std::function<void()> on_interrupt) {
  return WatchInterrupts(std::move(on_interrupt), InterruptSources{});
}

base::Error WatchInterrupts(std::function<void()> on_interrupt, InterruptSources extra) {
  {
    std::lock_guard lock(g_mu);
    g_close_counts = extra.hangup;
    g_on_interrupt = new std::function<void()>(std::move(on_interrupt));  // lives as long as the process
  }
  if (!SetConsoleCtrlHandler(ConsoleHandler, TRUE)) {
    return base::Errorf("cannot start the interrupt watcher: system error %v", static_cast<unsigned>(GetLastError()));
  }
  return {};
}

void IgnoreBrokenPipe() {}

void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void ForceExit(int status) {
  // Not ExitProcess (where _Exit leads): it runs the libraries' detach code,
  // which can wait for a lock that a stopped thread held, a stream's say.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);  // not reached
}

}  // namespace platform::signals
