// A stand-in for the device driver's libraries (built as FTD2XX.dll and as
// FTChipID.dll) so that the add-on, which imports them, loads under wine in
// the load check. Every call fails: no device is attached.
#include <cstdint>

#include "platform/ftdi/ftdi.h"

using platform::ftdi::Handle;
using platform::ftdi::Status;

namespace {
constexpr Status kDeviceNotFound = 2;
}

// NOLINTBEGIN(readability-identifier-naming): the libraries' own names
extern "C" {
__declspec(dllexport) Status PLATFORM_FTDI_CALL FT_CreateDeviceInfoList(uint32_t*) { return kDeviceNotFound; }
__declspec(dllexport) Status PLATFORM_FTDI_CALL FT_GetDeviceInfoList(void*, uint32_t*) { return kDeviceNotFound; }
__declspec(dllexport) Status PLATFORM_FTDI_CALL FT_Open(int, Handle*) { return kDeviceNotFound; }
__declspec(dllexport) Status PLATFORM_FTDI_CALL FT_GetComPortNumber(Handle, int32_t*) { return kDeviceNotFound; }
__declspec(dllexport) Status PLATFORM_FTDI_CALL FT_Close(Handle) { return kDeviceNotFound; }
__declspec(dllexport) Status PLATFORM_FTDI_CALL FTID_GetChipIDFromHandle(Handle, uint32_t*) { return kDeviceNotFound; }
}
// NOLINTEND(readability-identifier-naming)
