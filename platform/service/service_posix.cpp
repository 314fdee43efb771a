// The stand-in for the Windows service API (see stand_in.h for its model).
//
// One mutex guards all of the stand-in's state. Program threads hold a baton
// in turn (`World::running`): a thread runs program code only while it holds
// the baton and gives it up only inside a blocking call, so the program's own
// shared state is touched by one thread at a time, with the mutex hand-over
// ordering each switch.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/abort.h"
#include "platform/service/service.h"
#include "platform/service/stand_in.h"

struct SC_HANDLE__ {
  bool service;  // else the manager
  bool open;
};
struct SERVICE_STATUS_HANDLE__ {
  int unused;
};

namespace platform::service::standin {
namespace {

constexpr uint64_t kNever = UINT64_MAX;
constexpr UINT kStillActive = 259;

// A program thread as the scheduler sees it.
struct Task {
  bool dispatcher = false;
  bool done = false;
  // While the task waits: when it may run again, the virtual time at which it
  // wakes (kNever when no time wakes it), and its place in the queue of waiters.
  std::function<bool()> ready;
  uint64_t wake_at = kNever;
  uint64_t blocked_seq = 0;
};

// What a HANDLE points to.
struct Object {
  enum class Kind { kEvent, kThread } kind;
  bool open = true;
  bool signalled = false;  // an event that is set, or a thread that has ended
  std::thread thread;
};

struct World {
  Scenario scenario;
  bool from_environment = false;

  std::vector<Call> calls;
  std::string standard_output;
  std::map<std::string, int> call_counts;

  // Scheduler.
  uint64_t now_ms = 0;
  std::vector<std::unique_ptr<Task>> all_tasks;
  std::vector<Task*> tasks;  // not yet ended
  Task* running = nullptr;
  uint64_t seq = 0;
  std::vector<Control> timed;  // by time
  size_t next_timed = 0;
  std::deque<DWORD> queued_controls;
  uint64_t controls_handled = 0;
  bool exited = false;  // ExitProcess was called
  bool ending = false;  // the dispatcher returned while other threads lived
  UINT exit_code = 0;

  // The service run by the dispatcher.
  std::wstring service_name;
  LPHANDLER_FUNCTION handler = nullptr;
  Task* service_main = nullptr;
  std::thread service_main_thread;
  int reports = 0;
  SERVICE_STATUS_HANDLE__ status_handle{};

  std::vector<std::unique_ptr<Object>> objects;
  std::vector<std::unique_ptr<SC_HANDLE__>> sc_handles;

  // The watched service.
  size_t script_pos = 0;
  DWORD model_state = SERVICE_STOPPED;
  uint64_t start_at = 0;
};

std::mutex mu;
std::condition_variable cv;
std::unique_ptr<World> world;   // guarded by mu
bool environment_read = false;  // guarded by mu
thread_local Task* self = nullptr;
thread_local DWORD last_error = 0;

std::string Narrow(LPCWSTR text) {
  if (text == nullptr) return "null";
  std::string out;
  for (; *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

std::string Hex(DWORD v) {
  std::ostringstream s;
  s << "0x" << std::uppercase << std::hex << v;
  return s.str();
}

std::unique_ptr<World> MakeWorld(const Scenario& scenario) {
  auto w = std::make_unique<World>();
  w->scenario = scenario;
  for (const Control& c : scenario.controls) {
    if (c.after_report <= 0) w->timed.push_back(c);
  }
  std::stable_sort(w->timed.begin(), w->timed.end(),
                   [](const Control& a, const Control& b) { return a.at_ms < b.at_ms; });
  w->model_state = scenario.watched.state;
  return w;
}

Scenario ParseScenario(const std::string& text) {
  Scenario s;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) base::Abort("ZARVO_SCM_SCENARIO: not key=value: " + word);
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    char* end = nullptr;
    errno = 0;
    unsigned long long number = std::strtoull(value.c_str(), &end, 10);
    bool numeric = !value.empty() && *end == '\0' && errno == 0;
    if (key == "watched") {
      if (value == "missing") s.watched.exists = false;
      else if (value == "stopped") s.watched.state = SERVICE_STOPPED;
      else if (value == "running") s.watched.state = SERVICE_RUNNING;
      else base::Abort("ZARVO_SCM_SCENARIO: watched is missing, stopped or running, not " + value);
    } else if (!numeric) {
      base::Abort("ZARVO_SCM_SCENARIO: unknown key or bad number: " + word);
    } else if (key == "epoch") {
      s.epoch_seconds = static_cast<int64_t>(number);
    } else if (key == "tick_start") {
      s.tick_start = static_cast<uint32_t>(number);
    } else if (key == "start_ms") {
      s.watched.start_ms = static_cast<uint32_t>(number);
    } else if (key == "stop_at_ms") {
      s.controls.push_back({SERVICE_CONTROL_STOP, number, 0});
    } else {
      base::Abort("ZARVO_SCM_SCENARIO: unknown key " + key);
    }
  }
  return s;
}

// Caller holds mu. The installed scenario, reading the environment's on first use.
World* Current() {
  if (!world && !environment_read) {
    environment_read = true;
    if (const char* text = std::getenv("ZARVO_SCM_SCENARIO")) {
      world = MakeWorld(ParseScenario(text));
      world->from_environment = true;
      if (const char* drive = std::getenv("ZARVO_DRIVE_C")) world->scenario.drive_c = drive;
    }
  }
  return world.get();
}

// Caller holds mu. Counts a call of `name` and tells whether the scenario makes
// this one fail, with its error.
bool Fails(World& w, const std::string& name, DWORD* error) {
  int n = ++w.call_counts[name];
  for (const Failure& f : w.scenario.failures) {
    if (f.call == name && (f.nth == 0 || f.nth == n)) {
      *error = f.error;
      return true;
    }
  }
  return false;
}

// Caller holds mu. Records `text` and, when the scenario fails this call of
// `name`, sets the last error and returns true.
bool RecordCall(World& w, const std::string& name, const std::string& text) {
  DWORD error = 0;
  bool failed = Fails(w, name, &error);
  w.calls.push_back({w.now_ms, failed ? text + " -> failed " + std::to_string(error) : text});
  if (failed) last_error = error;
  return failed;
}

// Caller holds mu. Marks the call just recorded as failed with `error`, for a
// failure of the modelled system rather than an injected one.
void FailLast(World& w, DWORD error) {
  w.calls.back().text += " -> failed " + std::to_string(error);
  last_error = error;
}

// Caller holds mu; the running task has just stopped running. Hands the baton
// to the next task that may run (the dispatcher first, then in the order they
// began to wait), moving the clock forward while none may.
void PassOn(World& w) {
  w.running = nullptr;
  if (w.tasks.empty()) return;
  for (;;) {
    Task* next = nullptr;
    for (Task* t : w.tasks) {
      if (!t->ready || !t->ready()) continue;
      if (t->dispatcher) {
        next = t;
        break;
      }
      if (next == nullptr || t->blocked_seq < next->blocked_seq) next = t;
    }
    if (next != nullptr) {
      w.running = next;
      cv.notify_all();
      return;
    }
    uint64_t due = kNever;
    for (Task* t : w.tasks) due = std::min(due, t->wake_at);
    if (w.next_timed < w.timed.size()) due = std::min(due, w.timed[w.next_timed].at_ms);
    if (due == kNever) base::Abort("service stand-in: every thread waits and nothing is due");
    if (due > w.scenario.limit_ms) {
      // The process would still be running: end it as STILL_ACTIVE, so the
      // test sees the hang as an outcome instead of waiting for ever.
      if (w.from_environment) base::Abort("service stand-in: the scenario ran past its time limit");
      w.calls.push_back({w.now_ms, "time limit reached"});
      w.exited = true;
      w.exit_code = kStillActive;
      continue;
    }
    w.now_ms = std::max(w.now_ms, due);
    while (w.next_timed < w.timed.size() && w.timed[w.next_timed].at_ms <= w.now_ms) {
      w.queued_controls.push_back(w.timed[w.next_timed++].code);
    }
  }
}

// Caller holds mu through `lock` and runs as `self`. Waits until `ready` holds
// (or, with `wake_at`, that virtual time comes) and the baton is back. When the
// process is ending, every wait ends and this throws ProcessExit, unless
// `final_wait` (the dispatcher waiting for the others to end).
void Block(std::unique_lock<std::mutex>& lock, World& w, std::function<bool()> ready, uint64_t wake_at = kNever,
           bool final_wait = false) {
  Task* me = self;
  if (me == nullptr) base::Abort("service stand-in: a wait on a thread the stand-in did not start");
  World* wp = &w;
  me->ready = final_wait
                  ? std::move(ready)
                  : std::function<bool()>([wp, r = std::move(ready)] { return wp->exited || wp->ending || r(); });
  me->wake_at = wake_at;
  me->blocked_seq = ++w.seq;
  PassOn(w);
  cv.wait(lock, [&] { return w.running == me; });
  me->ready = nullptr;
  me->wake_at = kNever;
  if (!final_wait && (w.exited || w.ending)) throw ProcessExit{w.exit_code};
}

Task* NewTask(World& w) {
  w.all_tasks.push_back(std::make_unique<Task>());
  Task* t = w.all_tasks.back().get();
  w.tasks.push_back(t);
  return t;
}

// Caller holds mu. Starts a program thread that runs `body` once it holds the
// baton; when it ends, `on_end` runs under mu and the baton passes on.
std::thread StartTask(World& w, Task* t, std::function<void()> body, std::function<void()> on_end) {
  World* wp = &w;
  return std::thread([wp, t, body = std::move(body), on_end = std::move(on_end)] {
    {
      std::unique_lock lock(mu);
      self = t;
      cv.wait(lock, [&] { return wp->running == t; });
    }
    try {
      body();
    } catch (const ProcessExit&) {
      // The process is ending; this thread ends with it.
    }
    std::unique_lock lock(mu);
    t->done = true;
    std::erase(wp->tasks, t);
    on_end();
    self = nullptr;
    PassOn(*wp);
  });
}

// Caller holds mu and runs as `self`: gives the baton straight to the new task
// `t`, then waits until `ready` holds and the baton is back.
void HandOver(std::unique_lock<std::mutex>& lock, World& w, Task* t, std::function<bool()> ready) {
  Task* me = self;
  World* wp = &w;
  me->ready = [wp, r = std::move(ready)] { return wp->exited || wp->ending || r(); };
  me->blocked_seq = ++w.seq;
  w.running = t;
  cv.notify_all();
  cv.wait(lock, [&] { return w.running == me; });
  me->ready = nullptr;
}

Object* FindObject(World& w, HANDLE h) {
  for (auto& o : w.objects) {
    if (o.get() == h && o->open) return o.get();
  }
  return nullptr;
}

bool ValidScHandle(World& w, SC_HANDLE h, bool service) {
  for (auto& s : w.sc_handles) {
    if (s.get() == h) return s->open && s->service == service;
  }
  return false;
}

World& Require(const char* call) {
  World* w = Current();
  if (w == nullptr) base::Abort(std::string("service stand-in: ") + call + " without a scenario");
  return *w;
}

ServiceState WatchedState(World& w) {
  const WatchedService& ws = w.scenario.watched;
  if (!ws.script.empty()) {
    ServiceState s = ws.script[std::min(w.script_pos, ws.script.size() - 1)];
    ++w.script_pos;
    return s;
  }
  if (w.model_state == SERVICE_START_PENDING) {
    uint64_t elapsed = w.now_ms - w.start_at;
    if (elapsed < ws.start_ms) {
      return {SERVICE_START_PENDING, static_cast<DWORD>(elapsed / 1000 + 1), ws.start_wait_hint};
    }
    w.model_state = SERVICE_RUNNING;
  }
  return {w.model_state, 0, 0};
}

}  // namespace

void Install(const Scenario& scenario) {
  std::lock_guard lock(mu);
  environment_read = true;
  world = MakeWorld(scenario);
}

void InstallFromEnvironment() {
  std::lock_guard lock(mu);
  environment_read = false;
  world.reset();
  Current();
}

void Uninstall() {
  std::lock_guard lock(mu);
  if (world && !world->tasks.empty()) base::Abort("service stand-in: uninstalled while threads run");
  world.reset();
}

std::vector<Call> Calls() {
  std::lock_guard lock(mu);
  return world ? world->calls : std::vector<Call>{};
}

std::string StandardOutput() {
  std::lock_guard lock(mu);
  return world ? world->standard_output : std::string{};
}

uint64_t NowMs() {
  std::lock_guard lock(mu);
  return world ? world->now_ms : 0;
}

}  // namespace platform::service::standin

namespace standin = platform::service::standin;
using standin::Current;
using standin::mu;
using standin::RecordCall;

DWORD GetLastError() { return standin::last_error; }
void SetLastError(DWORD error) { standin::last_error = error; }

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  std::unique_lock lock(mu);
  standin::World* w = Current();
  if (w == nullptr) {
    // No service control manager started this process.
    standin::last_error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    return FALSE;
  }
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
    standin::last_error = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (RecordCall(*w, "StartServiceCtrlDispatcherW",
                 "StartServiceCtrlDispatcherW(" + standin::Narrow(table[0].lpServiceName) + ")")) {
    return FALSE;
  }
  standin::Task* me = standin::NewTask(*w);
  me->dispatcher = true;
  standin::self = me;
  w->running = me;
  w->service_name = table[0].lpServiceName;

  standin::Task* service_main = standin::NewTask(*w);
  w->service_main = service_main;
  LPSERVICE_MAIN_FUNCTIONW proc = table[0].lpServiceProc;
  w->service_main_thread = standin::StartTask(
      *w, service_main,
      [w, proc] {
        std::wstring name = w->service_name;  // fixed while the dispatcher runs
        LPWSTR argv[] = {name.data(), nullptr};
        proc(1, argv);
      },
      [] {});
  auto dispatcher_ready = [w, service_main] {
    return service_main->done || (w->handler != nullptr && !w->queued_controls.empty());
  };
  try {
    standin::HandOver(lock, *w, service_main, dispatcher_ready);
    while (!w->exited && !w->ending && !service_main->done) {
      if (w->handler != nullptr && !w->queued_controls.empty()) {
        DWORD code = w->queued_controls.front();
        w->queued_controls.pop_front();
        w->calls.push_back({w->now_ms, "control " + std::to_string(code)});
        LPHANDLER_FUNCTION handler = w->handler;
        lock.unlock();
        try {
          handler(code);
        } catch (const standin::ProcessExit&) {
          // Ended inside the handler: fall through to the end of the process.
        }
        lock.lock();
        ++w->controls_handled;
        continue;
      }
      standin::Block(lock, *w, dispatcher_ready);
    }
  } catch (const standin::ProcessExit&) {
    // Another thread ended the process; wait for the rest below.
  }
  // The service is gone, or the process ends: no other thread outlives the
  // dispatcher, as none outlives a process.
  if (w->tasks.size() > 1) {
    if (!w->exited) w->ending = true;
    standin::Block(lock, *w, [w] { return w->tasks.size() == 1; }, standin::kNever, true);
  }
  std::erase(w->tasks, me);
  w->running = nullptr;
  standin::self = nullptr;
  std::vector<std::thread> threads;
  threads.push_back(std::move(w->service_main_thread));
  for (auto& o : w->objects) {
    if (o->thread.joinable()) threads.push_back(std::move(o->thread));
  }
  bool exited = w->exited;
  UINT code = w->exit_code;
  lock.unlock();
  for (auto& t : threads) t.join();
  if (exited) throw standin::ProcessExit{code};
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR service_name, LPHANDLER_FUNCTION handler) {
  std::lock_guard lock(mu);
  standin::World& w = standin::Require("RegisterServiceCtrlHandlerW");
  if (RecordCall(w, "RegisterServiceCtrlHandlerW",
                 "RegisterServiceCtrlHandlerW(" + standin::Narrow(service_name) + ")")) {
    return nullptr;
  }
  if (service_name == nullptr || w.service_name != service_name || handler == nullptr) {
    standin::FailLast(w, ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  w.handler = handler;
  return &w.status_handle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  std::unique_lock lock(mu);
  standin::World& w = standin::Require("SetServiceStatus");
  if (handle != &w.status_handle || w.handler == nullptr || status == nullptr) {
    standin::last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  const SERVICE_STATUS& s = *status;
  bool failed = RecordCall(w, "SetServiceStatus",
                           "SetServiceStatus(" + standin::Hex(s.dwServiceType) + ", " +
                               std::to_string(s.dwCurrentState) + ", " + standin::Hex(s.dwControlsAccepted) + ", " +
                               std::to_string(s.dwWin32ExitCode) + ", " + std::to_string(s.dwServiceSpecificExitCode) +
                               ", " + std::to_string(s.dwCheckPoint) + ", " + std::to_string(s.dwWaitHint) + ")");
  int n = ++w.reports;
  uint64_t queued = 0;
  for (const standin::Control& c : w.scenario.controls) {
    if (c.after_report == n) {
      w.queued_controls.push_back(c.code);
      ++queued;
    }
  }
  if (queued > 0 && standin::self != nullptr && !standin::self->dispatcher) {
    uint64_t target = w.controls_handled + w.queued_controls.size();
    standin::Block(lock, w, [&w, target] { return w.controls_handled >= target; });
  }
  return failed ? FALSE : TRUE;
}

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
  std::lock_guard lock(mu);
  standin::World& w = standin::Require("OpenSCManagerW");
  if (RecordCall(w, "OpenSCManagerW",
                 "OpenSCManagerW(" + standin::Narrow(machine) + ", " + standin::Narrow(database) + ", " +
                     standin::Hex(access) + ")")) {
    return nullptr;
  }
  w.sc_handles.push_back(std::make_unique<SC_HANDLE__>(SC_HANDLE__{false, true}));
  return w.sc_handles.back().get();
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD access) {
  std::lock_guard lock(mu);
  standin::World& w = standin::Require("OpenServiceW");
  if (RecordCall(w, "OpenServiceW",
                 "OpenServiceW(" + std::string(standin::ValidScHandle(w, manager, false) ? "manager" : "?") + ", " +
                     standin::Narrow(service_name) + ", " + standin::Hex(access) + ")")) {
    return nullptr;
  }
  if (!standin::ValidScHandle(w, manager, false)) {
    standin::FailLast(w, ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!w.scenario.watched.exists || service_name == nullptr || w.scenario.watched.name != service_name) {
    standin::FailLast(w, ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  w.sc_handles.push_back(std::make_unique<SC_HANDLE__>(SC_HANDLE__{true, true}));
  return w.sc_handles.back().get();
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  std::lock_guard lock(mu);
  standin::World& w = standin::Require("QueryServiceStatusEx");
  bool valid = standin::ValidScHandle(w, service, true);
  if (RecordCall(w, "QueryServiceStatusEx",
                 "QueryServiceStatusEx(" + std::string(valid ? "service" : "?") + ", " +
                     std::to_string(static_cast<int>(level)) + ", " + std::to_string(size) + ")")) {
    return FALSE;
  }
  if (!valid) {
    standin::FailLast(w, ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (level != SC_STATUS_PROCESS_INFO || needed == nullptr) {
    standin::FailLast(w, ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *needed = sizeof(SERVICE_STATUS_PROCESS);
  if (buffer == nullptr || size < sizeof(SERVICE_STATUS_PROCESS)) {
    standin::FailLast(w, ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  standin::ServiceState s = standin::WatchedState(w);
  SERVICE_STATUS_PROCESS out{};
  out.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  out.dwCurrentState = s.state;
  out.dwControlsAccepted = s.state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  out.dwCheckPoint = s.checkpoint;
  out.dwWaitHint = s.wait_hint;
  out.dwProcessId = s.state == SERVICE_STOPPED ? 0 : 4242;
  std::memcpy(buffer, &out, sizeof out);
  return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
  std::lock_guard lock(mu);
  standin::World& w = standin::Require("StartServiceW");
  bool valid = standin::ValidScHandle(w, service, true);
  if (RecordCall(w, "StartServiceW",
                 "StartServiceW(" + std::string(valid ? "service" : "?") + ", " + std::to_string(argc) + ", " +
                     (argv == nullptr ? "null" : "args") + ")")) {
    return FALSE;
  }
  if (!valid) {
    standin::FailLast(w, ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (w.scenario.watched.script.empty()) {
    if (w.model_state != SERVICE_STOPPED) {
      standin::FailLast(w, ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    w.model_state = SERVICE_START_PENDING;
    w.start_at = w.now_ms;
  }
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard lock(mu);
  standin::World& w = standin::Require("CloseServiceHandle");
  for (auto& s : w.sc_handles) {
    if (s.get() == handle && s->open) {
      s->open = false;
      w.calls.push_back({w.now_ms, std::string("CloseServiceHandle(") + (s->service ? "service" : "manager") + ")"});
      return TRUE;
    }
  }
  w.calls.push_back({w.now_ms, "CloseServiceHandle(?)"});
  standin::last_error = ERROR_INVALID_HANDLE;
  return FALSE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD thread_id) {
  std::unique_lock lock(mu);
  standin::World& w = standin::Require("CreateThread");
  if (start == nullptr || flags != 0) {
    standin::last_error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  if (standin::self == nullptr) base::Abort("service stand-in: CreateThread outside the program threads");
  w.objects.push_back(std::make_unique<standin::Object>());
  standin::Object* o = w.objects.back().get();
  o->kind = standin::Object::Kind::kThread;
  standin::Task* t = standin::NewTask(w);
  o->thread = standin::StartTask(w, t, [start, parameter] { start(parameter); }, [o] { o->signalled = true; });
  if (thread_id != nullptr) *thread_id = static_cast<DWORD>(w.objects.size());
  standin::HandOver(lock, w, t, [] { return true; });
  return o;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  std::lock_guard lock(mu);
  standin::World& w = standin::Require("CreateEventW");
  if (RecordCall(w, "CreateEventW",
                 "CreateEventW(" + std::string(attributes == nullptr ? "null" : "attributes") + ", " +
                     std::to_string(manual_reset) + ", " + std::to_string(initial_state) + ", " +
                     standin::Narrow(name) + ")")) {
    return nullptr;
  }
  if (!manual_reset) base::Abort("service stand-in: only manual-reset events are modelled");
  w.objects.push_back(std::make_unique<standin::Object>());
  standin::Object* o = w.objects.back().get();
  o->kind = standin::Object::Kind::kEvent;
  o->signalled = initial_state != FALSE;
  return o;
}

BOOL SetEvent(HANDLE event) {
  std::lock_guard lock(mu);
  standin::World& w = standin::Require("SetEvent");
  standin::Object* o = standin::FindObject(w, event);
  if (o == nullptr || o->kind != standin::Object::Kind::kEvent) {
    w.calls.push_back({w.now_ms, "SetEvent(?)"});
    standin::last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  w.calls.push_back({w.now_ms, "SetEvent(event)"});
  o->signalled = true;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::unique_lock lock(mu);
  standin::World& w = standin::Require("WaitForSingleObject");
  standin::Object* o = standin::FindObject(w, handle);
  if (o == nullptr) {
    standin::last_error = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  if (o->signalled) return WAIT_OBJECT_0;
  if (milliseconds == 0) return WAIT_TIMEOUT;
  uint64_t wake = milliseconds == INFINITE ? standin::kNever : w.now_ms + milliseconds;
  standin::Block(lock, w, [&w, o, wake] { return o->signalled || w.now_ms >= wake; }, wake);
  return o->signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL CloseHandle(HANDLE handle) {
  std::unique_lock lock(mu);
  standin::World& w = standin::Require("CloseHandle");
  standin::Object* o = standin::FindObject(w, handle);
  if (o == nullptr) {
    standin::last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  o->open = false;
  if (o->kind == standin::Object::Kind::kEvent) {
    w.calls.push_back({w.now_ms, "CloseHandle(event)"});
    return TRUE;
  }
  if (o->signalled && o->thread.joinable()) {
    // The thread has ended as far as the program can tell; only its return is left.
    std::thread t = std::move(o->thread);
    lock.unlock();
    t.join();
  }
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  std::unique_lock lock(mu);
  standin::World* w = Current();
  if (w == nullptr) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return;
  }
  uint64_t wake = w->now_ms + milliseconds;
  if (standin::self == nullptr) {
    w->now_ms = wake;
    return;
  }
  standin::Block(lock, *w, [w, wake] { return w->now_ms >= wake; }, wake);
}

DWORD GetTickCount() {
  std::lock_guard lock(mu);
  standin::World* w = Current();
  if (w == nullptr) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<DWORD>(ms.count());
  }
  return static_cast<DWORD>(w->scenario.tick_start + w->now_ms);
}

void ExitProcess(UINT exit_code) {
  std::unique_lock lock(mu);
  standin::World* w = Current();
  if (w == nullptr || w->from_environment) {
    lock.unlock();
    std::fflush(stdout);
    std::_Exit(static_cast<int>(exit_code));
  }
  w->calls.push_back({w->now_ms, "ExitProcess(" + std::to_string(exit_code) + ")"});
  w->exited = true;
  w->exit_code = exit_code;
  throw standin::ProcessExit{exit_code};
}

namespace platform::service {

int64_t WallClockSeconds() {
  std::lock_guard lock(mu);
  standin::World* w = Current();
  if (w == nullptr) return static_cast<int64_t>(std::time(nullptr));
  return w->scenario.epoch_seconds + static_cast<int64_t>(w->now_ms / 1000);
}

bool LocalTimeAt(int64_t seconds, std::tm* out) {
  std::time_t t = static_cast<std::time_t>(seconds);
  return localtime_r(&t, out) != nullptr;
}

std::FILE* OpenSharedForAppend(const char* path) {
  std::string mapped = path;
  if (mapped.starts_with("C:/")) {
    std::string drive;
    {
      std::lock_guard lock(mu);
      standin::World* w = Current();
      if (w != nullptr) {
        drive = w->scenario.drive_c;
      } else if (const char* env = std::getenv("ZARVO_DRIVE_C")) {
        drive = env;
      }
    }
    if (drive.empty()) {
      errno = ENOENT;
      return nullptr;
    }
    mapped = drive + "/" + mapped.substr(3);
  }
  return std::fopen(mapped.c_str(), "ab");
}

void WriteStandardOutput(const char* data, size_t size) {
  {
    std::lock_guard lock(mu);
    standin::World* w = Current();
    if (w != nullptr && w->scenario.capture_stdout) {
      w->standard_output.append(data, size);
      return;
    }
  }
  std::fwrite(data, 1, size, stdout);
  std::fflush(stdout);
}

}  // namespace platform::service
