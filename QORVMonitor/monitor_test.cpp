// The watchdog run in-process against the stand-in service API with a virtual
// clock: each case checks the calls the service control manager received (at
// their virtual times), the status reports, the exit status and the exact
// bytes of the log file and of standard output.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "QORVMonitor/monitor.h"
#include "platform/service/stand_in.h"

namespace qorvmonitor {
namespace {

namespace fs = std::filesystem;
namespace standin = platform::service::standin;
using standin::Control;
using standin::Failure;
using standin::Scenario;
using standin::ServiceState;

// Local time is UTC in every test, so the virtual epoch reads as written.
class UtcZone : public testing::Environment {
 public:
  // Runs once, before the first test. tzset makes the C library take up the new TZ, so that a
  // later conversion to local time gives UTC whatever the machine's zone is.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// GoogleTest takes ownership of the environment and deletes it itself, so nothing here may delete
// it. The variable exists to have the registration run during static initialization.
testing::Environment* const kUtcZone = testing::AddGlobalTestEnvironment(new UtcZone);

// A fresh folder that lives as long as the object; the destructor removes it with its contents, so
// anything wanted from it must be read before the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the six X characters, which is why the pattern is a
    // modifiable local string.
    std::string pattern = (fs::temp_directory_path() / "qorvmonitor-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps the bytes as they are, so line feeds and Latin-1 letters can be compared
// exactly. A file that cannot be opened gives an empty string, which then fails the comparison
// with an expected text.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  UINT exit_code = 0;
  std::vector<std::string> calls;           // "<ms> <call>"
  std::map<std::string, std::string> logs;  // log file name -> bytes
  std::string standard_output;
};

// Runs Main under `scenario`, with C:/ mapped to a fresh folder that holds
// ProgramData/VESK/logs (unless `make_log_folder` is false).
Outcome RunMain(Scenario scenario, bool make_log_folder = true) {
  // Declared first, so the folder is removed after everything else in this function is done,
  // including the reading of the log files below.
  TempDir drive;
  fs::path logs = drive.path() / "ProgramData/VESK/logs";
  if (make_log_folder) fs::create_directories(logs);
  scenario.drive_c = drive.path().string();
  scenario.capture_stdout = true;
  standin::Install(scenario);
  Outcome out;
  // The run ends in one of two ways: Main returns its status, or ExitProcess surfaces as a
  // ProcessExit exception carrying the code. Both end up in exit_code, so a case need not say
  // which way it expects; the "ExitProcess(1)" entry among the calls tells them apart.
  try {
    out.exit_code = static_cast<UINT>(Main());
  } catch (const standin::ProcessExit& e) {
    out.exit_code = e.code;
  }
  // The calls and the captured output are collected before Uninstall ends the scenario.
  for (const standin::Call& c : standin::Calls()) out.calls.push_back(std::to_string(c.at_ms) + " " + c.text);
  out.standard_output = standin::StandardOutput();
  standin::Uninstall();
  // directory_iterator throws on a folder that does not exist, so a run without the log folder has
  // to skip the loop and leave `logs` empty.
  if (fs::exists(logs)) {
    for (const auto& entry : fs::directory_iterator(logs)) {
      out.logs[entry.path().filename().string()] = ReadFile(entry.path());
    }
  }
  return out;
}

// Expected texts. The scenarios start at 2020-11-12 09:05:03; `clock` is the
// time of day of the line.
std::string Line(int level, std::string_view clock, std::string_view message) {
  // The date is fixed, so a run that passes midnight has to replace it. A message with its own
  // line feed gives two: Line(5, "09:07:04", "OpenService failed\n") ends in "\n\n", just as
  // WriteLog writes it.
  return std::to_string(level) + "-2020-11-12 " + std::string(clock) + "\t" + std::string(message) + "\n";
}

// The expected text of one status report, its values in the field order of SERVICE_STATUS. 0x10 is
// SERVICE_WIN32_OWN_PROCESS, set by Main; the two fixed zeros are the service-specific exit code
// and the wait hint, which the monitor leaves at zero. Report(0, 2, 0x1C7, 0, 0) gives "0
// SetServiceStatus(0x10, 2, 0x1C7, 0, 0, 0, 0)".
std::string Report(uint64_t ms, DWORD state, DWORD accepted, DWORD exit_code, DWORD checkpoint,
                   std::string_view suffix = "") {
  std::ostringstream s;
  // std::hex stays in force until changed, so std::dec has to follow the accepted controls;
  // otherwise an exit code of 1060 would come out as 424.
  s << ms << " SetServiceStatus(0x10, " << state << ", 0x" << std::uppercase << std::hex << accepted << std::dec << ", "
    << exit_code << ", 0, " << checkpoint << ", 0)" << suffix;
  return s.str();
}

std::string At(uint64_t ms, std::string_view call) { return std::to_string(ms) + " " + std::string(call); }

using Lines = std::vector<std::string>;

// Joins the pieces in the order given. The order matters, because the tests compare whole vectors
// and joined texts and not sets of entries.
Lines Cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The accented letters are single Latin-1 bytes. A hex escape runs on over every following hex
// digit, so each one here has to be followed by another kind of character, as the dash after \xE1.
const std::string kNotRunning = "QORVService n\xE3o iniciou, vamos tentar inici\xE1-lo";

// The start of a normal run: registered, start pending, event, running.
Lines StartCalls() {
  // All at 0 ms, since nothing sleeps before the worker's loop. Cases below change entries by
  // position: index 2 is the start pending report (state 2) and index 4 the running report (state
  // 4), so an entry added here shifts them.
  return {At(0, "StartServiceCtrlDispatcherW(QORVMonitor)"), At(0, "RegisterServiceCtrlHandlerW(QORVMonitor)"),
          Report(0, 2, 0x1C7, 0, 0), At(0, "CreateEventW(null, 1, 0, null)"), Report(0, 4, 0x1, 0, 0)};
}
// The two access masks are SC_MANAGER_ALL_ACCESS and SERVICE_ALL_ACCESS. The pair is expected at
// each check, because the worker drops its cached handles before it queries; the queries that
// follow within the same check reuse them.
Lines Open(uint64_t ms) {
  return {At(ms, "OpenSCManagerW(null, null, 0xF003F)"), At(ms, "OpenServiceW(manager, QORVVESKService, 0xF01FF)")};
}
// 0 is SC_STATUS_PROCESS_INFO and 36 the size of SERVICE_STATUS_PROCESS: nine DWORD fields of 4
// bytes.
std::string Query(uint64_t ms) { return At(ms, "QueryServiceStatusEx(service, 0, 36)"); }
// Service first, then manager, as CloseCachedHandles does it. Expected after a start attempt or a
// failed query; a check that finds the service running leaves the handles cached, so no closing
// appears before the next check.
Lines Close(uint64_t ms) { return {At(ms, "CloseServiceHandle(service)"), At(ms, "CloseServiceHandle(manager)")}; }
// A stop control at `control_ms` while running; the worker sees it at `end_ms`.
Lines StopCalls(uint64_t control_ms, uint64_t end_ms) {
  // The handler reports stop pending (state 3, checkpoint 4) before it signals the event;
  // ServiceMain closes the event and reports stopped (state 1, checkpoint 3) once the worker has
  // ended. Cases below change index 1, the stop pending report, and index 4, the stopped report.
  return {At(control_ms, "control 1"), Report(control_ms, 3, 0, 0, 4), At(control_ms, "SetEvent(event)"),
          At(end_ms, "CloseHandle(event)"), Report(end_ms, 1, 0, 0, 3)};
}

Lines StartLines() {
  // Cases below insert error lines by position: a failed start pending report belongs before index
  // 2 and a failed running report before index 3.
  return {Line(2, "09:05:03", "QORVMonitor inicializado"), Line(0, "09:05:03", "QORVMonitor: ServiceMain: Entry"),
          Line(0, "09:05:03", "QORVMonitor: ServiceMain: Inicializando o Service"),
          Line(2, "09:05:03", "QORVMonitor: ServiceWorkerThread: Inicio da thread"),
          Line(0, "09:05:03", "QORVMonitor: ServiceMain: Aguardando a thread ser completada")};
}
// The handler logs its first and last line for any control. The line naming the stop is written
// before the handler looks at the state, so `stop` is also true for a stop that is then ignored.
Lines HandlerLines(std::string_view clock, bool stop) {
  Lines out{Line(2, clock, "Ocorreu Evento => ")};
  if (stop) out.push_back(Line(0, clock, "SERVICE_CONTROL_STOP"));
  out.push_back(Line(0, clock, "QORVMonitor: ServiceCtrlHandler: Saiu"));
  return out;
}
// The space after the second "Fim da Thread" is part of the monitor's text. A failed stopped
// report is logged before index 2, between the end of the wait and "Saiu".
Lines EndLines(std::string_view clock) {
  return {Line(0, clock, "QORVMonitor: ServiceWorkerThread: Fim da Thread"),
          Line(2, clock, "QORVMonitor: ServiceMain: Fim da Thread "), Line(2, clock, "QORVMonitor: ServiceMain: Saiu"),
          Line(2, clock, "QORVMonitor: Main: Exit")};
}

// A script lists the answers to successive status queries as {state, checkpoint, wait hint}; the
// last one also answers the queries after it, so {running} describes a service that stays up. A
// failure names the call, which occurrence of it fails, and the error code; the refused-start case
// uses occurrence 0 and expects both of its start requests to fail.
Scenario Watching(std::vector<ServiceState> script, std::vector<Control> controls, std::vector<Failure> failures = {}) {
  Scenario s;
  s.watched.script = std::move(script);
  s.controls = std::move(controls);
  s.failures = std::move(failures);
  s.limit_ms = 3600 * 1000;  // every case ends well within an hour; a hang ends there
  return s;
}

// Times ending in 500 fall between two wake-ups of the worker, so a stop and the worker's reaction
// to it get different times.
Control StopAt(uint64_t ms) { return {SERVICE_CONTROL_STOP, ms, 0}; }

// One scenario with everything it must produce. Calls and log are complete lists: an extra entry
// fails the case just as a missing one does.
struct Case {
  std::string name;
  Scenario scenario;
  UINT exit_code;
  Lines calls;
  Lines log;
};

// The times follow from the worker's loop. It wakes each second and checks once more than 120 s
// have passed, so the first check is at 121000 ms, or 09:05:03 plus 121 s = 09:07:04. The second
// comes 181 s later, at 302000 ms or 09:10:05. Cases with a stop at 2500 ms end before any check
// and so expect no call about the watched service.
std::vector<Case> Cases() {
  const ServiceState running{4, 0, 0}, stopped{1, 0, 0};
  std::vector<Case> cases;

  // The log clock drops fractions of a second: the stop at 125500 ms is logged at 09:07:08, and
  // the worker, waking at 126000 ms, ends at 09:07:09. The check itself writes no line.
  cases.push_back({"the watched service running", Watching({running}, {StopAt(125500)}), 0,
                   Cat({StartCalls(), Open(121000), {Query(121000)}, StopCalls(125500, 126000)}),
                   Cat({StartLines(), HandlerLines("09:07:08", true), EndLines("09:07:09")})});

  {
    // The model: a start keeps it start pending for 3 s, checkpoint rising each second.
    Scenario s = Watching({}, {StopAt(125500)});
    // With an empty script the answers come from this starting state and from the start request.
    // The first query is the worker's, the second StartIfStopped's own, the third follows
    // StartServiceW; the polls then run until the state is running at 124000 ms.
    s.watched.state = SERVICE_STOPPED;
    cases.push_back({"stopped, then started", s, 0,
                     Cat({StartCalls(),
                          Open(121000),
                          {Query(121000), Query(121000), At(121000, "StartServiceW(service, 0, null)"), Query(121000),
                           Query(122000), Query(123000), Query(124000)},
                          Close(124000),
                          StopCalls(125500, 126000)}),
                     Cat({StartLines(),
                          {Line(4, "09:07:04", kNotRunning)},
                          HandlerLines("09:07:08", true),
                          EndLines("09:07:09")})});
  }

  // The worker and StartIfStopped take the first two answers at 121000 ms. A hint of 5000 gives
  // 500 ms, raised to 1 s, so the next two come at 122000 and 123000 ms, the latter stopped. After
  // the start request a hint of 25000 gives one sleep of 2500 ms, ending at 125500 ms. That shifts
  // the worker's later wake-ups to the half second, hence the end at 130500 ms.
  cases.push_back(
      {"stop pending, stopped, then started",
       Watching({{3, 1, 5000}, {3, 1, 5000}, {3, 2, 5000}, stopped, {2, 1, 25000}, running}, {StopAt(130000)}), 0,
       Cat({StartCalls(),
            Open(121000),
            {Query(121000), Query(121000), Query(122000), Query(123000), At(123000, "StartServiceW(service, 0, null)"),
             Query(123000), Query(125500)},
            Close(125500),
            StopCalls(130000, 130500)}),
       Cat({StartLines(), {Line(4, "09:07:04", kNotRunning)}, HandlerLines("09:07:13", true), EndLines("09:07:13")})});

  // The wait begins at 121000 ms. At 126000 ms exactly 5000 ms have passed, which is not yet more
  // than the hint; at 127000 ms it is 6000, so the time-out is logged at 09:07:10. WaitWhile then
  // returns nothing and StartServiceW is not called.
  cases.push_back(
      {"stop pending without progress past its wait hint", Watching({{3, 1, 5000}}, {StopAt(128500)}), 0,
       Cat({StartCalls(),
            Open(121000),
            {Query(121000), Query(121000), Query(122000), Query(123000), Query(124000), Query(125000), Query(126000),
             Query(127000)},
            Close(127000),
            StopCalls(128500, 129000)}),
       Cat({StartLines(),
            {Line(4, "09:07:04", kNotRunning), Line(5, "09:07:10", "Timeout waiting for service to stop\n")},
            HandlerLines("09:07:11", true),
            EndLines("09:07:12")})});

  // Start pending with a wait hint of 3 s and no progress: polled each second
  // until more than 3 s have passed. The same with the 32-bit tick count
  // wrapping in the middle of that wait.
  for (auto [name, tick_start] : {std::pair<std::string, uint32_t>{"start pending past its wait hint", 0},
                                  {"start pending past its wait hint, tick count wrapping", 0xFFFFFFFFu - 122500}}) {
    // The wait begins at 121000 ms; 3000 ms at 124000 is still within the hint, 4000 ms at 125000
    // is not. In the second round the tick count reaches 0xFFFFFFFF at 122500 ms and restarts at 0
    // one millisecond later, yet the unsigned difference stays 3000 and then 4000. Unlike a
    // pending stop, an overlong start writes no time-out line.
    Scenario s = Watching({stopped, stopped, {2, 1, 3000}}, {StopAt(127500)});
    s.tick_start = tick_start;
    cases.push_back({name, s, 0,
                     Cat({StartCalls(),
                          Open(121000),
                          {Query(121000), Query(121000), At(121000, "StartServiceW(service, 0, null)"), Query(121000),
                           Query(122000), Query(123000), Query(124000), Query(125000)},
                          Close(125000),
                          StopCalls(127500, 128000)}),
                     Cat({StartLines(),
                          {Line(4, "09:07:04", kNotRunning)},
                          HandlerLines("09:07:10", true),
                          EndLines("09:07:11")})});
  }

  // The state changes between the worker's query, which finds the service stopped, and
  // StartIfStopped's own, which finds it running. The start is then given up with a log line, and
  // StartWatchedService still closes the handles.
  cases.push_back(
      {"already running when the start is due", Watching({stopped, running}, {StopAt(125500)}), 0,
       Cat({StartCalls(), Open(121000), {Query(121000), Query(121000)}, Close(121000), StopCalls(125500, 126000)}),
       Cat({StartLines(),
            {Line(4, "09:07:04", kNotRunning),
             Line(5, "09:07:04", "Cannot start the service because it is already running\n")},
            HandlerLines("09:07:08", true),
            EndLines("09:07:09")})});

  // A refused start is not logged, and the next check tries again.
  cases.push_back({"the start request failing", Watching({stopped}, {StopAt(310500)}, {{"StartServiceW", 0, 5}}), 0,
                   Cat({StartCalls(),
                        Open(121000),
                        {Query(121000), Query(121000), At(121000, "StartServiceW(service, 0, null) -> failed 5")},
                        Close(121000),
                        Open(302000),
                        {Query(302000), Query(302000), At(302000, "StartServiceW(service, 0, null) -> failed 5")},
                        Close(302000),
                        StopCalls(310500, 311000)}),
                   Cat({StartLines(),
                        {Line(4, "09:07:04", kNotRunning), Line(4, "09:10:05", kNotRunning)},
                        HandlerLines("09:10:13", true),
                        EndLines("09:10:14")})});

  // A failed status query gives no state: that check is skipped and the next
  // one asks again with freshly opened handles.
  cases.push_back({"the status query failing", Watching({running}, {StopAt(310500)}, {{"QueryServiceStatusEx", 1, 5}}),
                   0,
                   Cat({StartCalls(),
                        Open(121000),
                        {At(121000, "QueryServiceStatusEx(service, 0, 36) -> failed 5")},
                        Close(121000),
                        Open(302000),
                        {Query(302000)},
                        StopCalls(310500, 311000)}),
                   Cat({StartLines(),
                        {Line(5, "09:07:04", "QueryServiceStatusEx failed\n")},
                        HandlerLines("09:10:13", true),
                        EndLines("09:10:14")})});

  // The fourth query is the first poll after the start request. QueryWatchedService closes both
  // handles when it fails, and the closing in StartWatchedService then finds them null, so the
  // pair is expected once and not twice.
  cases.push_back({"the status query failing while the start is awaited",
                   Watching({stopped, stopped, {2, 1, 5000}}, {StopAt(125500)}, {{"QueryServiceStatusEx", 4, 6}}), 0,
                   Cat({StartCalls(),
                        Open(121000),
                        {Query(121000), Query(121000), At(121000, "StartServiceW(service, 0, null)"), Query(121000),
                         At(122000, "QueryServiceStatusEx(service, 0, 36) -> failed 6")},
                        Close(122000),
                        StopCalls(125500, 126000)}),
                   Cat({StartLines(),
                        {Line(4, "09:07:04", kNotRunning), Line(5, "09:07:05", "QueryServiceStatusEx failed\n")},
                        HandlerLines("09:07:08", true),
                        EndLines("09:07:09")})});

  // Each status report failing: logged with its own text, nothing else changes.
  {
    // The first report fails. This message has no space between the full stop and the error code,
    // and the comparison is by exact bytes.
    Lines start = StartCalls();
    start[2] += " -> failed 5";
    Lines start_lines = StartLines();
    start_lines.insert(start_lines.begin() + 2,
                       Line(4, "09:05:03", "QORVMonitor: ServiceMain: SetServiceStatus returned error.5"));
    cases.push_back({"the start pending report failing",
                     Watching({running}, {StopAt(2500)}, {{"SetServiceStatus", 1, 5}}), 0,
                     Cat({start, StopCalls(2500, 3000)}),
                     Cat({start_lines, HandlerLines("09:05:05", true), EndLines("09:05:06")})});
  }
  {
    // The second report fails. The monitor records the running state before it calls
    // SetServiceStatus, so the handler still takes the service as running and accepts the stop at
    // 2500 ms.
    Lines start = StartCalls();
    start[4] += " -> failed 5";
    Lines start_lines = StartLines();
    start_lines.insert(start_lines.begin() + 3,
                       Line(4, "09:05:03", "QORVMonitor: ServiceMain: SetServiceStatus retornou um erro. 5"));
    cases.push_back({"the running report failing", Watching({running}, {StopAt(2500)}, {{"SetServiceStatus", 2, 5}}), 0,
                     Cat({start, StopCalls(2500, 3000)}),
                     Cat({start_lines, HandlerLines("09:05:05", true), EndLines("09:05:06")})});
  }
  {
    // The third report fails. The handler signals the event whatever became of the report, so the
    // worker still ends at 3000 ms; the error line stands between the stop's name and "Saiu".
    Lines stop = StopCalls(2500, 3000);
    stop[1] += " -> failed 5";
    cases.push_back({"the stop pending report failing",
                     Watching({running}, {StopAt(2500)}, {{"SetServiceStatus", 3, 5}}), 0, Cat({StartCalls(), stop}),
                     Cat({StartLines(),
                          {Line(2, "09:05:05", "Ocorreu Evento => "), Line(0, "09:05:05", "SERVICE_CONTROL_STOP"),
                           Line(4, "09:05:05", "QORVMonitor: ServiceCtrlHandler: SetServiceStatus Retornou um erro. 5"),
                           Line(0, "09:05:05", "QORVMonitor: ServiceCtrlHandler: Saiu")},
                          EndLines("09:05:06")})});
  }
  {
    // The fourth report fails. It is the last thing RunService does, so the closing lines follow
    // as usual and the exit status stays 0.
    Lines stop = StopCalls(2500, 3000);
    stop[4] += " -> failed 5";
    Lines end = EndLines("09:05:06");
    end.insert(end.begin() + 2, Line(4, "09:05:06", "QORVMonitor: ServiceMain: SetServiceStatus Retornou um erro. 5"));
    cases.push_back({"the stopped report failing", Watching({running}, {StopAt(2500)}, {{"SetServiceStatus", 4, 5}}), 0,
                     Cat({StartCalls(), stop}), Cat({StartLines(), HandlerLines("09:05:05", true), end})});
  }

  // Without the stop event the service reports stopped with the event's error.
  for (bool report_fails : {false, true}) {
    // The stopped report carries the event's error 8 as its exit code, with checkpoint 1. No
    // worker is started and ServiceMain returns at 0 ms, so the stop planned for 2500 ms does not
    // appear among the calls.
    std::vector<Failure> failures{{"CreateEventW", 1, 8}};
    // The running report is not reached here, so the second report is the stopped one. Its error 5
    // differs from the event's 8, which shows that the log line takes the code of the failed
    // report.
    if (report_fails) failures.push_back({"SetServiceStatus", 2, 5});
    Lines log{Line(2, "09:05:03", "QORVMonitor inicializado"), Line(0, "09:05:03", "QORVMonitor: ServiceMain: Entry"),
              Line(0, "09:05:03", "QORVMonitor: ServiceMain: Inicializando o Service"),
              Line(4, "09:05:03", "QORVMonitor: ServiceMain: CreateEvent(g_ServiceStopEvent) returned error")};
    if (report_fails)
      log.push_back(Line(4, "09:05:03", "QORVMonitor: ServiceMain: SetServiceStatus returned error. 5"));
    log.push_back(Line(2, "09:05:03", "QORVMonitor: ServiceMain: Saiu"));
    log.push_back(Line(2, "09:05:03", "QORVMonitor: Main: Exit"));
    cases.push_back(
        {report_fails ? "the stop event not created, its stopped report failing" : "the stop event not created",
         Watching({running}, {StopAt(2500)}, failures),
         0,
         {At(0, "StartServiceCtrlDispatcherW(QORVMonitor)"), At(0, "RegisterServiceCtrlHandlerW(QORVMonitor)"),
          Report(0, 2, 0x1C7, 0, 0), At(0, "CreateEventW(null, 1, 0, null) -> failed 8"),
          Report(0, 1, 0, 8, 1, report_fails ? " -> failed 5" : "")},
         log});
  }

  // Without a status handle there is nothing to report through: no SetServiceStatus is expected,
  // and ServiceMain just logs the error and returns. The dispatcher itself succeeded, so the exit
  // status is 0.
  cases.push_back(
      {"the control handler not registered",
       Watching({running}, {StopAt(2500)}, {{"RegisterServiceCtrlHandlerW", 1, 1060}}),
       0,
       {At(0, "StartServiceCtrlDispatcherW(QORVMonitor)"),
        At(0, "RegisterServiceCtrlHandlerW(QORVMonitor) -> failed 1060")},
       {Line(2, "09:05:03", "QORVMonitor inicializado"), Line(0, "09:05:03", "QORVMonitor: ServiceMain: Entry"),
        Line(4, "09:05:03", "QORVMonitor: ServiceMain: RegisterServiceCtrlHandler returned error. 1060"),
        Line(2, "09:05:03", "QORVMonitor: ServiceMain: Saiu"), Line(2, "09:05:03", "QORVMonitor: Main: Exit")}});

  // Control 4, the interrogation, is logged by the handler's first and last line but causes no
  // report and no signal; the service runs on until the stop.
  cases.push_back(
      {"a control other than stop", Watching({running}, {{SERVICE_CONTROL_INTERROGATE, 1500, 0}, StopAt(2500)}), 0,
       Cat({StartCalls(), {At(1500, "control 4")}, StopCalls(2500, 3000)}),
       Cat({StartLines(), HandlerLines("09:05:04", false), HandlerLines("09:05:05", true), EndLines("09:05:06")})});

  // The first stop arrives between the start pending report and CreateEventW. The state is not
  // running yet, so the handler logs the control but neither reports nor signals an event that
  // does not exist. The start goes on, and it takes the second stop to end the run.
  cases.push_back(
      {"a stop while start pending", Watching({running}, {{SERVICE_CONTROL_STOP, 0, 1}, StopAt(2500)}), 0,
       Cat({{At(0, "StartServiceCtrlDispatcherW(QORVMonitor)"), At(0, "RegisterServiceCtrlHandlerW(QORVMonitor)"),
             Report(0, 2, 0x1C7, 0, 0), At(0, "control 1"), At(0, "CreateEventW(null, 1, 0, null)"),
             Report(0, 4, 0x1, 0, 0)},
            StopCalls(2500, 3000)}),
       Cat({{Line(2, "09:05:03", "QORVMonitor inicializado"), Line(0, "09:05:03", "QORVMonitor: ServiceMain: Entry")},
            HandlerLines("09:05:03", true),
            {Line(0, "09:05:03", "QORVMonitor: ServiceMain: Inicializando o Service"),
             Line(2, "09:05:03", "QORVMonitor: ServiceWorkerThread: Inicio da thread"),
             Line(0, "09:05:03", "QORVMonitor: ServiceMain: Aguardando a thread ser completada")},
            HandlerLines("09:05:05", true),
            EndLines("09:05:06")})});

  // The service control manager or the watched service out of reach ends the
  // process with status 1 at once, with no stopped report.
  const std::string not_found = Line(5, "09:07:04", "Servi\xE7o n\xE3o encontrado QORVVESKService");
  // No handle has been opened, so none is closed before ExitProcess. The two log lines come from
  // different places: the failed open first, then the common ending in WatchedServiceNotFound.
  cases.push_back({"the service control manager not opened",
                   Watching({running}, {StopAt(200000)}, {{"OpenSCManagerW", 1, 5}}), 1,
                   Cat({StartCalls(),
                        {At(121000, "OpenSCManagerW(null, null, 0xF003F) -> failed 5"), At(121000, "ExitProcess(1)")}}),
                   Cat({StartLines(), {Line(5, "09:07:04", "OpenSCManager failed\n"), not_found}})});
  {
    // OpenServiceW fails with 1060, the system's code for a service that does not exist. The
    // manager handle, already open by then, is closed before the process ends.
    Scenario s = Watching({}, {StopAt(200000)});
    s.watched.exists = false;
    cases.push_back({"the watched service missing", s, 1,
                     Cat({StartCalls(),
                          {At(121000, "OpenSCManagerW(null, null, 0xF003F)"),
                           At(121000, "OpenServiceW(manager, QORVVESKService, 0xF01FF) -> failed 1060"),
                           At(121000, "CloseServiceHandle(manager)"), At(121000, "ExitProcess(1)")}}),
                     Cat({StartLines(), {Line(5, "09:07:04", "OpenService failed\n"), not_found}})});
  }

  // Main's return value is compared directly, so the whole 1063 is seen here; a POSIX parent
  // process would get its low byte, 39.
  cases.push_back({"the dispatcher not connecting",
                   Watching({running}, {}, {{"StartServiceCtrlDispatcherW", 1, 1063}}),
                   1063,
                   {At(0, "StartServiceCtrlDispatcherW(QORVMonitor) -> failed 1063")},
                   {Line(2, "09:05:03", "QORVMonitor inicializado"),
                    Line(5, "09:05:03", "QORVMonitor: Main: StartServiceCtrlDispatcher returned error. 1063")}});
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// A failing case is then shown by its name and not as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The fixture holds no state: each case gets its own folder and a newly installed scenario from
// RunMain.
class MonitorRun : public testing::TestWithParam<Case> {};

TEST_P(MonitorRun, CallsReportsAndLog) {
  const Case& c = GetParam();
  Outcome out = RunMain(c.scenario);
  EXPECT_EQ(out.exit_code, c.exit_code);
  EXPECT_EQ(out.calls, c.calls);
  std::string log;
  for (const std::string& line : c.log) log += line;
  // This has to be an assertion that ends the test, since begin() of an empty map must not be
  // dereferenced below.
  ASSERT_EQ(out.logs.size(), 1u);
  EXPECT_EQ(out.logs.begin()->first, "QORVMonitor2020-11-12.log");
  EXPECT_EQ(out.logs.begin()->second, log);
  EXPECT_EQ(out.standard_output, log);
}

// GoogleTest allows letters, digits and underscores in these names and requires them to be unique.
// The generator turns every other character into an underscore, so "stopped, then started" becomes
// "stopped__then_started"; two case names must differ in more than their punctuation.
INSTANTIATE_TEST_SUITE_P(Scenarios, MonitorRun, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// The times of the status queries of a day of watching a running service.
std::vector<uint64_t> QueryTimes(const Outcome& out) {
  // Each call text begins with its time in milliseconds, and stoull stops at the space after it.
  // Failed queries count too, as their text also holds the name.
  std::vector<uint64_t> times;
  for (const std::string& call : out.calls) {
    if (call.find("QueryServiceStatusEx") != std::string::npos) times.push_back(std::stoull(call));
  }
  return times;
}

TEST(MonitorChecks, FirstAfterMoreThan120SecondsThenEachGapOneMinuteLonger) {
  const uint64_t day = 24ull * 3600 * 1000;
  Scenario s = Watching({{4, 0, 0}}, {StopAt(day + 500)});
  // Watching sets a limit of one hour, which would end this run long before its stop; two days
  // leave room for the stop just after the first day.
  s.limit_ms = 2 * day;
  Outcome out = RunMain(s);
  EXPECT_EQ(out.exit_code, 0u);
  std::vector<uint64_t> times = QueryTimes(out);
  ASSERT_GE(times.size(), 3u);
  // The gaps are 121, 181 and 241 s: 121 + 181 = 302 and 302 + 241 = 543.
  EXPECT_EQ(times[0], 121000u);
  EXPECT_EQ(times[1], 302000u);
  EXPECT_EQ(times[2], 543000u);
  // The check after an interval of N s comes at the first wake-up more than N s
  // after the last one; the interval grows by 60 s at every check.
  uint64_t last = 0, interval = 120;
  for (uint64_t t : times) {
    EXPECT_EQ(t, last + (interval + 1) * 1000);
    last = t;
    interval += 60;
  }
  // Without this, a worker that quit checking halfway through the day would still pass the loop
  // above.
  EXPECT_GT(last + (interval + 1) * 1000, day);  // no check missing at the end of the day
  // A running service costs no log line; the stop, a day later, goes to the
  // next day's file.
  std::string next_day;
  // Line writes the fixed start date, so the ten characters of the date are exchanged here. The
  // stop at 500 ms past the full day is logged at 09:05:03, and the worker ends at its next
  // wake-up, 09:05:04.
  for (std::string line : Cat({HandlerLines("09:05:03", true), EndLines("09:05:04")})) {
    next_day += line.replace(line.find("2020-11-12"), 10, "2020-11-13");
  }
  std::map<std::string, std::string> expected{{"QORVMonitor2020-11-12.log", ""},
                                              {"QORVMonitor2020-11-13.log", next_day}};
  for (const std::string& line : StartLines()) expected["QORVMonitor2020-11-12.log"] += line;
  EXPECT_EQ(out.logs, expected);
}

// The sleep between two looks at a pending stop or start is a tenth of the wait
// hint, kept within 1 and 10 seconds.
TEST(MonitorChecks, PendingStatesArePolledAtATenthOfTheWaitHintWithinBounds) {
  struct Poll {
    DWORD wait_hint;
    uint64_t expected_ms;
  };
  // The hints cover the range between the bounds and both of its edges. 25000 and 15000 are simply
  // divided; 5000 gives 500 and 9999 gives 999, both raised to 1000; 200000 gives 20000, cut to
  // 10000; 100001 gives exactly 10000 by integer division.
  for (Poll p : {Poll{25000, 2500}, Poll{5000, 1000}, Poll{200000, 10000}, Poll{15000, 1500}, Poll{9999, 1000},
                 Poll{100001, 10000}}) {
    SCOPED_TRACE(p.wait_hint);
    DWORD h = p.wait_hint;
    // Seven answers for seven queries: the worker's, StartIfStopped's, two polls of the stop, one
    // right after the start request and two polls of the start. The longest hint is done by 161000
    // ms, and the stop at 300000 ms comes before a second check is due, so no further query can
    // join them.
    Outcome out = RunMain(
        Watching({{3, 1, h}, {3, 1, h}, {3, 2, h}, {1, 0, 0}, {2, 1, h}, {2, 2, h}, {4, 0, 0}}, {StopAt(300000)}));
    std::vector<uint64_t> t = QueryTimes(out);
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[0], 121000u);
    EXPECT_EQ(t[1], 121000u);
    EXPECT_EQ(t[2] - t[1], p.expected_ms);  // stop pending
    EXPECT_EQ(t[3] - t[2], p.expected_ms);
    EXPECT_EQ(t[5] - t[4], p.expected_ms);  // start pending
    EXPECT_EQ(t[6] - t[5], p.expected_ms);
  }
}

// Log lines: the file of the day, the exact line, a message's own line feed.
TEST(MonitorLog, LineFormatAndFileOfTheDay) {
  struct Entry {
    int64_t epoch;
    int level;
    std::string message;
    std::string file;
    std::string line;
  };
  // Epoch 1609545599 is the last second of 2021-01-01 and the entry after it the first of the next
  // day, so the two must land in different files. The last entry shows that bytes above 0x7F pass
  // through unconverted.
  const std::vector<Entry> entries = {
      {1605171903, 2, "M", "QORVMonitor2020-11-12.log", "2-2020-11-12 09:05:03\tM\n"},
      {1605171903, 5, "ends in a line feed\n", "QORVMonitor2020-11-12.log",
       "5-2020-11-12 09:05:03\tends in a line feed\n\n"},
      {1609545599, 0, "last second of the day", "QORVMonitor2021-01-01.log",
       "0-2021-01-01 23:59:59\tlast second of the day\n"},
      {1609545600, 4, "first of the next", "QORVMonitor2021-01-02.log", "4-2021-01-02 00:00:00\tfirst of the next\n"},
      {1605171903, 4, "bytes \xE3\xE1\xE7 kept", "QORVMonitor2020-11-12.log",
       "4-2020-11-12 09:05:03\tbytes \xE3\xE1\xE7 kept\n"},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.line);
    TempDir drive;
    fs::create_directories(drive.path() / "ProgramData/VESK/logs");
    Scenario s;
    s.epoch_seconds = e.epoch;
    s.drive_c = drive.path().string();
    s.capture_stdout = true;
    standin::Install(s);
    WriteLog(e.level, e.message);
    WriteLog(e.level, e.message);  // appended, not replaced
    EXPECT_EQ(standin::StandardOutput(), e.line + e.line);
    // WriteLog closes the file after each line, so the bytes are complete on disk by the time they
    // are read below.
    standin::Uninstall();
    EXPECT_EQ(ReadFile(drive.path() / "ProgramData/VESK/logs" / e.file), e.line + e.line);
  }
}

TEST(MonitorLog, MissingFolderLeavesStandardOutputOnly) {
  TempDir drive;
  Scenario s;
  // The drive is an empty folder, so the log file cannot be opened and WriteLog goes on without
  // it.
  s.drive_c = drive.path().string();
  s.capture_stdout = true;
  standin::Install(s);
  WriteLog(2, "M");
  EXPECT_EQ(standin::StandardOutput(), "2-2020-11-12 09:05:03\tM\n");
  standin::Uninstall();
  EXPECT_TRUE(fs::is_empty(drive.path()));  // the folder is not created
}

TEST(MonitorLog, TimeTextKinds) {
  Scenario s;
  s.epoch_seconds = 1583020800 + 13 * 3600 + 7;  // 2020-03-01 13:00:07 UTC
  standin::Install(s);
  // The hour, minute and second are padded to two digits, which the 7 seconds and 0 minutes of
  // this time bring out. Kinds are matched exactly, so "Now" with a capital gives an empty text.
  EXPECT_EQ(TimeText("now"), "2020-03-01 13:00:07");
  EXPECT_EQ(TimeText("date"), "2020-03-01");
  EXPECT_EQ(TimeText("Now"), "");
  EXPECT_EQ(TimeText(""), "");
  standin::Uninstall();
}

// Lines logged from several threads at once stay whole, and reach standard
// output and the file in the same order.
TEST(MonitorLog, ConcurrentLinesStayWholeAndInOneOrder) {
  TempDir drive;
  fs::create_directories(drive.path() / "ProgramData/VESK/logs");
  Scenario s;
  s.drive_c = drive.path().string();
  s.capture_stdout = true;
  standin::Install(s);
  // 800 lines in all. Each ends in 200 copies of its thread's own letter, so a piece of another
  // thread's line inside it would show.
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        WriteLog(2, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        std::string(200, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  // Read after every thread has been joined, so no line can still be on its way.
  std::string out = standin::StandardOutput();
  standin::Uninstall();
  std::string file = ReadFile(drive.path() / "ProgramData/VESK/logs/QORVMonitor2020-11-12.log");
  EXPECT_EQ(file, out);
  std::istringstream lines(file);
  std::string line;
  std::vector<int> next(kThreads, 0);
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    // Nothing sleeps in this test, so the virtual clock stands still and the time can be part of
    // the pattern. The assertion stops the test before a thread number that was not read is used
    // as an index.
    ASSERT_EQ(std::sscanf(line.c_str(), "2-2020-11-12 09:05:03\tthread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
    EXPECT_EQ(line.substr(line.size() - 201), " " + std::string(200, static_cast<char>('a' + t)));
  }
  // Every thread must have reached 200; the checks in the loop alone would not notice lines
  // missing at a thread's end.
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

}  // namespace
}  // namespace qorvmonitor
