/*
 * Goes through the three standard handles in turn and fills each slot that holds nothing usable
 * with a NUL handle opened for the opposite direction.
 */
#include <windows.h>

#include <string>

#include "base/abort.h"
#include "platform/stdstreams/stdstreams.h"

namespace platform::stdstreams {
namespace {

bool Closed(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  // A valid handle of no known file type leaves the error at NO_ERROR.
  SetLastError(NO_ERROR);
  return GetFileType(h) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR;
}

}  // namespace

void HoldClosedStreams() {
  const struct {
    DWORD id;
    DWORD access;
  } streams[] = {
      {STD_INPUT_HANDLE, GENERIC_WRITE}, {STD_OUTPUT_HANDLE, GENERIC_READ}, {STD_ERROR_HANDLE, GENERIC_READ}};
  for (const auto& s : streams) {
    if (!Closed(GetStdHandle(s.id))) continue;
    HANDLE null = CreateFileW(L"NUL", s.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (null == INVALID_HANDLE_VALUE) {
      base::Abort("cannot hold a closed standard stream: open NUL: error " + std::to_string(GetLastError()));
    }
    // The handle is never closed here: it has to occupy the slot for the rest of the process, and
    // a later call finds it open and passes over it.
    SetStdHandle(s.id, null);
  }
}

}  // namespace platform::stdstreams
