// A stand-in for QORVVESKService in the check under wine: a service that
// reports running when started and stopped when asked, and does nothing else.
#include "platform/service/service.h"

namespace {

SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
HANDLE g_stop = nullptr;

VOID WINAPI Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) SetEvent(g_stop);
}

VOID WINAPI Run(DWORD, LPWSTR*) {
  g_handle = RegisterServiceCtrlHandlerW(L"QORVVESKService", Handler);
  if (g_handle == nullptr) return;
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_status.dwCurrentState = SERVICE_RUNNING;
  g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  SetServiceStatus(g_handle, &g_status);
  WaitForSingleObject(g_stop, INFINITE);
  g_status.dwCurrentState = SERVICE_STOPPED;
  g_status.dwControlsAccepted = 0;
  SetServiceStatus(g_handle, &g_status);
}

}  // namespace

int wmain(int, wchar_t**) {  // NOLINT(readability-identifier-naming): the wide-character entry point
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"QORVVESKService"), Run}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}
