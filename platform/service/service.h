// The Windows service control manager, threads, events, sleeping and the tick
// count, as a service program uses them, plus the few runtime-library pieces
// (wall clock, local time, the log file, standard output) that a test must be
// able to redirect.
//
// On Windows this is the system's own API (<windows.h>, advapi32). Elsewhere
// the same names are declared here and served by a deterministic stand-in
// (stand_in.h): a scripted service control manager and watched service, a
// virtual clock and a cooperative scheduler, so a day of watching runs in
// milliseconds and every run of a scenario gives the same calls and log bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#ifdef _WIN32

#include <windows.h>
#include <winsvc.h>

#else

// The system's own names, as the Windows headers declare them.
// NOLINTBEGIN(readability-identifier-naming)
using DWORD = uint32_t;
using BOOL = int;
using UINT = unsigned int;
using VOID = void;
using LPVOID = void*;
using HANDLE = void*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPDWORD = DWORD*;
using LPBYTE = uint8_t*;
using SIZE_T = size_t;
using LPSECURITY_ATTRIBUTES = void*;

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

#define WINAPI

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;
constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x80;
constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

DWORD GetLastError();
void SetLastError(DWORD error);

// Service control manager: the dispatcher, the control handler and status.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR service_name, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

// Service control manager: other services.
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD access);
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size, LPDWORD needed);
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Threads, events, waits and time.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD thread_id);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
BOOL SetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);
void Sleep(DWORD milliseconds);
DWORD GetTickCount();

// Ends the whole process at once with `exit_code`, other threads included.
[[noreturn]] void ExitProcess(UINT exit_code);

// NOLINTEND(readability-identifier-naming)

#endif  // _WIN32

static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36, "the status query fills 36 bytes");

namespace platform::service {

// Seconds since 1970-01-01 UTC, as time() gives them.
int64_t WallClockSeconds();

// Breaks `seconds` since 1970 UTC down in the machine's local zone; false
// when the platform cannot.
bool LocalTimeAt(int64_t seconds, std::tm* out);

// Opens `path` for appending (created when missing), shared for reading and
// writing with other openers; null when it cannot be opened (for example when
// its folder does not exist). The folder is never created. The caller closes it.
std::FILE* OpenSharedForAppend(const char* path);

// Writes `size` bytes to standard output and flushes them, so a process that
// ends at once loses nothing already written.
void WriteStandardOutput(const char* data, size_t size);

}  // namespace platform::service
