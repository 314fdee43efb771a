// QORVMonitor: a Windows service that keeps the service QORVVESKService
// running. At growing intervals its worker thread asks the service control
// manager for the watched service's state and starts it when it is not
// running; every event becomes a line on standard output and in the log file
// of the day, C:/ProgramData/VESK/logs/QORVMonitor<YYYY-MM-DD>.log.
//
// Threads: the dispatcher thread (Main, ServiceCtrlHandler), the thread the
// service control manager gives to ServiceMain, and ServiceWorkerThread. The
// functions below are the program's own; they are declared here so tests can
// drive them against the stand-in service API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/service/service.h"

namespace qorvmonitor {

// The process's work: runs the service dispatcher and returns the exit status
// (0 after a normal stop, the system error code when the dispatcher cannot be
// started). Ends the process with status 1 when the watched service cannot be
// reached. Sets the process-wide state to its starting values first.
int Main();

VOID WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
VOID WINAPI ServiceCtrlHandler(DWORD control);
DWORD WINAPI ServiceWorkerThread(LPVOID parameter);

// Writes `message` as one line, "<level>-<now>\t<message>\n", to standard
// output and appended to the log file of the day (skipped when that cannot be
// opened or written), when `level` is at least the threshold (0). One lock
// keeps lines from several threads whole and in the same order in both places.
void WriteLog(int level, std::string_view message);

// The local time as "YYYY-MM-DD HH:MM:SS" for "now", "YYYY-MM-DD" for "date",
// and an empty text for any other kind.
std::string TimeText(std::string_view kind);

// The watched service's status record, opening the service control manager
// and the service when they are not cached. No value when the query fails
// (logged; both cached handles are then closed). When the manager or the
// service cannot be opened, logs that and ends the process with status 1.
std::optional<SERVICE_STATUS_PROCESS> QueryWatchedService();

// Starts the watched service when it is stopped, first waiting out a pending
// stop, then waiting while the start is pending; closes both cached handles.
void StartWatchedService();

}  // namespace qorvmonitor
