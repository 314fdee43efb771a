// The text that Ftdi.getDevices returns: the attached devices as
// JSON-formatted text, asked of the device driver through its table of calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ftdi/ftdi.h"

namespace ftdi {

// Asks driver for its devices and writes them as text; a device of type 5 is
// opened for its chip ID and COM port and closed again before the next one,
// and only such a device gets its description, location ID and serial number.
// Texts from the driver's records are copied byte for byte, unescaped.
//
// A failed count call gives `{"NumDevices":"0",` LF `}` and nothing else is
// asked of the driver. The list call gets a buffer of count records; when
// that needs more than max_buffer_bytes (by default whatever the address
// space can hold, so a size that overflows it too) or cannot be allocated,
// the list call counts as failed, like a list call that fails: the text is
// the head with the count and a closing brace. A list call that reports more
// records than the buffer holds is read only as far as the buffer goes.
//
// Throws std::bad_alloc when the text itself cannot grow; nothing else.
std::string BuildDeviceText(const platform::ftdi::Driver& driver, size_t max_buffer_bytes = SIZE_MAX);

}  // namespace ftdi
