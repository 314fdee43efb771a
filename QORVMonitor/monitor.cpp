#include "QORVMonitor/monitor.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace qorvmonitor {
namespace {

const wchar_t kServiceName[] = L"QORVMonitor";
const wchar_t kWatchedServiceName[] = L"QORVVESKService";
const char kLogFilePrefix[] = "C:/ProgramData/VESK/logs/QORVMonitor";

// What the service accepts while it starts (0x1C7).
constexpr DWORD kAcceptedWhileStarting = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN |
                                         SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE |
                                         SERVICE_ACCEPT_PRESHUTDOWN;

// Level of every line that is written; a line's level must reach it.
constexpr int kLogLevelThreshold = 0;

// Guards the writing of one log line to standard output and to the file.
std::mutex g_log_mutex;

// The status record reported to the service control manager. ServiceMain
// writes it before the worker starts and after it ends, ServiceCtrlHandler on
// a stop; guarded by g_status_mutex, which is never held across a report.
std::mutex g_status_mutex;
SERVICE_STATUS g_service_status;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;  // set by ServiceMain before any control arrives

}  // namespace

// Manual-reset, signalled once when a stop is accepted; the worker only tests it.
HANDLE g_ServiceStopEvent = nullptr;  // NOLINT(readability-identifier-naming): the name its log line gives

namespace {

// Used by the worker thread only; 0 when not open.
SC_HANDLE g_sc_manager = nullptr;
SC_HANDLE g_watched_service = nullptr;

// Worker thread only: when the watched service was last checked (seconds since
// 1970) and how many seconds pass before the next check.
int64_t g_last_check = 0;
int32_t g_check_interval = 120;

std::string Decimal(DWORD value) { return std::to_string(static_cast<unsigned long>(value)); }

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// Sets the record's state, accepted controls, exit code and checkpoint and
// reports it. On failure gives the system error code in `error`.
bool Report(DWORD state, DWORD accepted, DWORD exit_code, DWORD checkpoint, DWORD* error) {
  SERVICE_STATUS status;
  {
    std::lock_guard lock(g_status_mutex);
    g_service_status.dwCurrentState = state;
    g_service_status.dwControlsAccepted = accepted;
    g_service_status.dwWin32ExitCode = exit_code;
    g_service_status.dwCheckPoint = checkpoint;
    status = g_service_status;
  }
  if (SetServiceStatus(g_status_handle, &status)) return true;
  *error = GetLastError();
  return false;
}

void CloseCachedHandles() {
  if (g_watched_service != nullptr) CloseServiceHandle(g_watched_service);
  if (g_sc_manager != nullptr) CloseServiceHandle(g_sc_manager);
  g_watched_service = nullptr;
  g_sc_manager = nullptr;
}

[[noreturn]] void WatchedServiceNotFound() {
  WriteLog(5, "Servi\xE7o n\xE3o encontrado " + Narrow(kWatchedServiceName));
  ExitProcess(1);
}

// How long to sleep between two looks at a pending stop or start: a tenth of
// the service's wait hint, kept within 1 to 10 seconds.
DWORD PollInterval(DWORD wait_hint) {
  DWORD wait = wait_hint / 10;
  if (wait < 1000) return 1000;
  if (wait > 10000) return 10000;
  return wait;
}

// While the watched service stays in `pending`, polls it; returns the last
// status once it leaves that state, or nothing when a query failed or the
// wait hint passed without progress of the checkpoint (then, for a pending
// stop, logs the time-out). Tick counts are compared as unsigned 32-bit
// differences, so their wrap after 49.7 days changes nothing.
std::optional<SERVICE_STATUS_PROCESS> WaitWhile(DWORD pending, SERVICE_STATUS_PROCESS status) {
  DWORD start_tick = GetTickCount();
  DWORD old_checkpoint = status.dwCheckPoint;
  while (status.dwCurrentState == pending) {
    Sleep(PollInterval(status.dwWaitHint));
    std::optional<SERVICE_STATUS_PROCESS> next = QueryWatchedService();
    if (!next) return std::nullopt;
    status = *next;
    // A service that has left the pending state reports no checkpoint and no
    // wait hint; measuring it against them would call a finished stop a time-out.
    if (status.dwCurrentState != pending) break;
    if (status.dwCheckPoint > old_checkpoint) {
      start_tick = GetTickCount();
      old_checkpoint = status.dwCheckPoint;
    } else if (static_cast<DWORD>(GetTickCount() - start_tick) > status.dwWaitHint) {
      if (pending == SERVICE_STOP_PENDING) WriteLog(5, "Timeout waiting for service to stop\n");
      return std::nullopt;
    }
  }
  return status;
}

// The start itself; returning leaves the cached handles for the caller to close.
void StartIfStopped() {
  std::optional<SERVICE_STATUS_PROCESS> status = QueryWatchedService();
  if (!status) return;
  if (status->dwCurrentState != SERVICE_STOPPED && status->dwCurrentState != SERVICE_STOP_PENDING) {
    WriteLog(5, "Cannot start the service because it is already running\n");
    return;
  }
  if (!WaitWhile(SERVICE_STOP_PENDING, *status)) return;
  // A refused start is not logged: the next check tries again.
  if (!StartServiceW(g_watched_service, 0, nullptr)) return;
  status = QueryWatchedService();
  if (!status) return;
  WaitWhile(SERVICE_START_PENDING, *status);
}

// ServiceMain once the control handler is registered.
void RunService() {
  DWORD error = 0;
  if (!Report(SERVICE_START_PENDING, kAcceptedWhileStarting, 0, 0, &error)) {
    WriteLog(4, "QORVMonitor: ServiceMain: SetServiceStatus returned error." + Decimal(error));
  }

  WriteLog(0, "QORVMonitor: ServiceMain: Inicializando o Service");
  g_ServiceStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_ServiceStopEvent == nullptr) {
    DWORD create_error = GetLastError();
    WriteLog(4, "QORVMonitor: ServiceMain: CreateEvent(g_ServiceStopEvent) returned error");
    if (!Report(SERVICE_STOPPED, 0, create_error, 1, &error)) {
      WriteLog(4, "QORVMonitor: ServiceMain: SetServiceStatus returned error. " + Decimal(error));
    }
    return;
  }

  if (!Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, &error)) {
    WriteLog(4, "QORVMonitor: ServiceMain: SetServiceStatus retornou um erro. " + Decimal(error));
  }

  HANDLE worker = CreateThread(nullptr, 0, ServiceWorkerThread, nullptr, 0, nullptr);
  WriteLog(0, "QORVMonitor: ServiceMain: Aguardando a thread ser completada");
  WaitForSingleObject(worker, INFINITE);
  WriteLog(2, "QORVMonitor: ServiceMain: Fim da Thread ");
  if (worker != nullptr) CloseHandle(worker);

  CloseHandle(g_ServiceStopEvent);
  if (!Report(SERVICE_STOPPED, 0, 0, 3, &error)) {
    WriteLog(4, "QORVMonitor: ServiceMain: SetServiceStatus Retornou um erro. " + Decimal(error));
  }
}

}  // namespace

std::string TimeText(std::string_view kind) {
  std::tm tm{};
  if (!platform::service::LocalTimeAt(platform::service::WallClockSeconds(), &tm)) return "";
  char text[96];  // room for any int fields, so the formatting is never cut
  if (kind == "now") {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else if (kind == "date") {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  } else {
    return "";
  }
  return text;
}

void WriteLog(int level, std::string_view message) {
  if (level < kLogLevelThreshold) return;
  std::string path = kLogFilePrefix + TimeText("date") + ".log";
  std::string line = std::to_string(level) + "-" + TimeText("now") + "\t";
  line.append(message);
  line.push_back('\n');

  std::lock_guard lock(g_log_mutex);
  std::FILE* file = platform::service::OpenSharedForAppend(path.c_str());
  platform::service::WriteStandardOutput(line.data(), line.size());
  if (file != nullptr) {
    // A line the file cannot take is lost there only; standard output has it.
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

std::optional<SERVICE_STATUS_PROCESS> QueryWatchedService() {
  if (g_watched_service == nullptr) {
    if (g_sc_manager == nullptr) {
      g_sc_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
      if (g_sc_manager == nullptr) {
        WriteLog(5, "OpenSCManager failed\n");
        WatchedServiceNotFound();
      }
    }
    g_watched_service = OpenServiceW(g_sc_manager, kWatchedServiceName, SERVICE_ALL_ACCESS);
    if (g_watched_service == nullptr) {
      WriteLog(5, "OpenService failed\n");
      CloseServiceHandle(g_sc_manager);
      g_sc_manager = nullptr;
      WatchedServiceNotFound();
    }
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(g_watched_service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                            &needed)) {
    WriteLog(5, "QueryServiceStatusEx failed\n");
    CloseCachedHandles();
    return std::nullopt;
  }
  return status;
}

void StartWatchedService() {
  StartIfStopped();
  CloseCachedHandles();
}

DWORD WINAPI ServiceWorkerThread(LPVOID) {
  WriteLog(2, "QORVMonitor: ServiceWorkerThread: Inicio da thread");
  while (WaitForSingleObject(g_ServiceStopEvent, 0) != WAIT_OBJECT_0) {
    Sleep(1000);
    int64_t now = platform::service::WallClockSeconds();
    if (now - g_last_check <= static_cast<int64_t>(g_check_interval)) continue;

    g_last_check = now;
    g_check_interval += 60;
    CloseCachedHandles();
    std::optional<SERVICE_STATUS_PROCESS> status = QueryWatchedService();
    // Without a state there is nothing to compare; the failure is logged and
    // the next check asks again.
    if (!status || status->dwCurrentState == SERVICE_RUNNING) continue;
    WriteLog(4, "QORVService n\xE3o iniciou, vamos tentar inici\xE1-lo");
    StartWatchedService();
  }
  WriteLog(0, "QORVMonitor: ServiceWorkerThread: Fim da Thread");
  return 0;
}

VOID WINAPI ServiceCtrlHandler(DWORD control) {
  WriteLog(2, "Ocorreu Evento => ");
  if (control == SERVICE_CONTROL_STOP) {
    WriteLog(0, "SERVICE_CONTROL_STOP");
    bool running;
    {
      std::lock_guard lock(g_status_mutex);
      running = g_service_status.dwCurrentState == SERVICE_RUNNING;
    }
    if (running) {
      DWORD error = 0;
      if (!Report(SERVICE_STOP_PENDING, 0, 0, 4, &error)) {
        WriteLog(4, "QORVMonitor: ServiceCtrlHandler: SetServiceStatus Retornou um erro. " + Decimal(error));
      }
      SetEvent(g_ServiceStopEvent);
    }
  }
  WriteLog(0, "QORVMonitor: ServiceCtrlHandler: Saiu");
}

VOID WINAPI ServiceMain(DWORD, LPWSTR*) {
  WriteLog(0, "QORVMonitor: ServiceMain: Entry");
  g_status_handle = RegisterServiceCtrlHandlerW(kServiceName, ServiceCtrlHandler);
  if (g_status_handle == nullptr) {
    WriteLog(4, "QORVMonitor: ServiceMain: RegisterServiceCtrlHandler returned error. " + Decimal(GetLastError()));
  } else {
    RunService();
  }
  WriteLog(2, "QORVMonitor: ServiceMain: Saiu");
}

int Main() {
  // The process's starting state (Main may run more than once in a test process).
  {
    std::lock_guard lock(g_status_mutex);
    g_service_status = SERVICE_STATUS{};
    g_service_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  }
  g_status_handle = nullptr;
  g_ServiceStopEvent = nullptr;
  g_sc_manager = nullptr;
  g_watched_service = nullptr;
  g_last_check = platform::service::WallClockSeconds();
  g_check_interval = 120;

  WriteLog(2, "QORVMonitor inicializado");
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD error = GetLastError();
    WriteLog(5, "QORVMonitor: Main: StartServiceCtrlDispatcher returned error. " + Decimal(error));
    return static_cast<int>(error);
  }
  WriteLog(2, "QORVMonitor: Main: Exit");
  return 0;
}

}  // namespace qorvmonitor
