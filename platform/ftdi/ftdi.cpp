#include "platform/ftdi/ftdi.h"

// The libraries' exports, with the argument types the driver documents (its
// 32-bit integers are unsigned long on Windows, the same size and
// representation as uint32_t there). On Linux the stand-in library defines them.
// NOLINTBEGIN(readability-identifier-naming): the libraries' own names
extern "C" {
platform::ftdi::Status PLATFORM_FTDI_CALL FT_CreateDeviceInfoList(uint32_t* count);
platform::ftdi::Status PLATFORM_FTDI_CALL FT_GetDeviceInfoList(void* records, uint32_t* count);
platform::ftdi::Status PLATFORM_FTDI_CALL FT_Open(int index, platform::ftdi::Handle* handle);
platform::ftdi::Status PLATFORM_FTDI_CALL FT_GetComPortNumber(platform::ftdi::Handle handle, int32_t* port);
platform::ftdi::Status PLATFORM_FTDI_CALL FT_Close(platform::ftdi::Handle handle);
platform::ftdi::Status PLATFORM_FTDI_CALL FTID_GetChipIDFromHandle(platform::ftdi::Handle handle, uint32_t* chip_id);
}
// NOLINTEND(readability-identifier-naming)

namespace platform::ftdi {

const Driver& SystemDriver() {
  static const Driver driver{
      .count_devices = FT_CreateDeviceInfoList,
      .list_devices = FT_GetDeviceInfoList,
      .open = FT_Open,
      .chip_id = FTID_GetChipIDFromHandle,
      .com_port = FT_GetComPortNumber,
      .close = FT_Close,
  };
  return driver;
}

}  // namespace platform::ftdi
