// The device driver and chip-ID library calls that list attached devices, as
// a table of six function pointers bound to the system's libraries.
//
// On Windows the table points at the exports of FTD2XX.dll and FTChipID.dll
// (linked through import libraries made from our own .def files). On Linux it
// points at the stand-in library of standin.h, which answers from a scenario
// and records every call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::ftdi {

// The libraries' calling convention: stdcall on 32-bit Windows, the default
// elsewhere (64-bit Windows has only one).
#if defined(_WIN32) && !defined(_WIN64)
#define PLATFORM_FTDI_CALL __stdcall
#else
#define PLATFORM_FTDI_CALL
#endif

// Every call returns 0 on success and a driver-defined code otherwise.
using Status = uint32_t;
inline constexpr Status kOk = 0;

// An open device. Only the driver gives it a meaning.
using Handle = void*;

// The driver's device information record as the list call writes it: records
// back to back, kRecordSize bytes each, integers little-endian. Only the
// fields below are read. The description field runs to the end of the
// record; the driver's own description is followed by its handle there.
inline constexpr size_t kRecordSize = 100;
inline constexpr size_t kTypeOffset = 4;       // unsigned 32-bit device type
inline constexpr size_t kLocationOffset = 12;  // unsigned 32-bit location ID
inline constexpr size_t kSerialOffset = 16;    // text, zero-terminated unless it fills the field
inline constexpr size_t kSerialSize = 16;
inline constexpr size_t kDescriptionOffset = 32;  // text, zero-terminated unless it fills the field
inline constexpr size_t kDescriptionSize = kRecordSize - kDescriptionOffset;

struct Driver {
  // Builds the driver's device information list and writes the number of
  // devices to *count.
  Status(PLATFORM_FTDI_CALL* count_devices)(uint32_t* count);
  // Copies the device information list into records (room for the number of
  // devices that count_devices reported) and writes the number of records it
  // copied to *count.
  Status(PLATFORM_FTDI_CALL* list_devices)(void* records, uint32_t* count);
  // Opens the device with the given list index; writes its handle.
  Status(PLATFORM_FTDI_CALL* open)(int index, Handle* handle);
  // Reads the chip ID of an open device (the chip-ID library).
  Status(PLATFORM_FTDI_CALL* chip_id)(Handle handle, uint32_t* chip_id);
  // Reads the COM port number of an open device.
  Status(PLATFORM_FTDI_CALL* com_port)(Handle handle, int32_t* port);
  // Closes an open device.
  Status(PLATFORM_FTDI_CALL* close)(Handle handle);
};

// The table bound to the system's libraries. Valid for the life of the process.
const Driver& SystemDriver();

}  // namespace platform::ftdi
