// The stand-in for the Windows service API on machines without one: what a
// scenario sets up, and what a test reads back afterwards.
//
// Time is virtual. Program threads (the one that calls the dispatcher, the one
// it starts for the service's main function, and those from CreateThread) run
// one at a time and switch only inside blocking calls (Sleep, a waiting
// WaitForSingleObject, CreateThread, the dispatcher's own wait): a new thread
// runs until it first blocks, then the thread that created it goes on; when
// every thread waits, the clock jumps to the next thing due (a sleeper's wake
// time or a scheduled control). Controls are delivered on the dispatcher
// thread, before any sleeper due at the same moment resumes. So Sleep costs no
// real time and every run of a scenario makes the same calls in the same order.
//
// With no scenario installed the dispatcher cannot connect (error 1063), as for
// a program started from a console, and the clock is the real one. A process
// may also take its scenario from the environment (see InstallFromEnvironment).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/service/service.h"

#ifndef _WIN32

namespace platform::service::standin {

// One answer of the watched service to a status query.
struct ServiceState {
  DWORD state = SERVICE_RUNNING;
  DWORD checkpoint = 0;
  DWORD wait_hint = 0;
};

struct WatchedService {
  std::wstring name = L"QORVVESKService";
  bool exists = true;
  // When not empty, each status query answers with the next entry and the last
  // one repeats; a start request then changes nothing but is recorded.
  std::vector<ServiceState> script;
  // Otherwise the service is a small model: it is in `state`; a start request
  // on a stopped service makes it start pending for `start_ms`, its checkpoint
  // rising by one per second, then running. A start request on a service that
  // is not stopped fails with ERROR_SERVICE_ALREADY_RUNNING.
  DWORD state = SERVICE_RUNNING;
  uint32_t start_ms = 3000;
  DWORD start_wait_hint = 5000;
};

// A control sent to the service: at a moment of virtual time, or, when
// `after_report` is above 0, right after the service's report with that number
// (1 for the first) made by a thread other than the dispatcher's; the report
// returns only once the handler has run.
struct Control {
  DWORD code = SERVICE_CONTROL_STOP;
  uint64_t at_ms = 0;
  int after_report = 0;
};

// Makes the `nth` call (1 for the first; 0 for every call) of the function
// named `call` fail with `error`. Names are those of service.h, for example
// "SetServiceStatus" or "CreateEventW"; "StartServiceCtrlDispatcherW" makes the
// dispatcher fail to connect.
struct Failure {
  std::string call;
  int nth = 1;
  DWORD error = 5;
};

struct Scenario {
  int64_t epoch_seconds = 1605171903;  // the wall clock at virtual time 0 (2020-11-12 09:05:03 UTC)
  uint32_t tick_start = 0;             // GetTickCount at virtual time 0; it wraps at 2^32
  std::string drive_c;                 // folder that paths starting "C:/" map to; empty: none open
  bool capture_stdout = false;         // keep standard output for StandardOutput() instead
  WatchedService watched;
  std::vector<Control> controls;
  std::vector<Failure> failures;
  // A run that reaches this virtual time without ending aborts the process
  // (a watchdog never stops on its own, so a scenario without a stop would
  // otherwise run for ever).
  uint64_t limit_ms = 60ull * 24 * 3600 * 1000;
};

// One recorded call, at a virtual time in milliseconds since the scenario began.
// The text names the call and its arguments, e.g.
// "OpenServiceW(manager, QORVVESKService, 0xF01FF)", with " -> failed N" when
// it failed with error N. Controls appear as "control N".
struct Call {
  uint64_t at_ms;
  std::string text;
};

// Thrown out of StartServiceCtrlDispatcherW when a thread of an installed
// scenario called ExitProcess; the other program threads have ended by then.
struct ProcessExit {
  UINT code;
};

// Replaces any earlier scenario and its records. No program thread may be
// running.
void Install(const Scenario& scenario);

// Installs a scenario read from the environment, when ZARVO_SCM_SCENARIO is
// set: blank-separated key=value words, with the keys epoch (seconds), tick_start,
// watched (missing, stopped, running), start_ms and stop_at_ms (a stop control
// at that moment). The folder that C:/ maps to is ZARVO_DRIVE_C, scenario or
// not. ExitProcess then ends the real process. Called by the stand-in itself on
// first use; a malformed scenario aborts with a message.
void InstallFromEnvironment();

// Removes the scenario; later calls behave as without one.
void Uninstall();

std::vector<Call> Calls();
std::string StandardOutput();
uint64_t NowMs();

}  // namespace platform::service::standin

#endif  // !_WIN32
