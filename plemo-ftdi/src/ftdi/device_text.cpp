#include "plemo-ftdi/src/ftdi/device_text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace ftdi {
namespace {

using platform::ftdi::Handle;
using platform::ftdi::kOk;
using platform::ftdi::kRecordSize;

// The driver type whose devices are opened and described.
constexpr uint32_t kDescribedType = 5;

constexpr std::string_view kCountFailure = "{\"NumDevices\":\"0\",\n}";
constexpr std::string_view kHeadStart = "{\"NumDevices\":\"";
constexpr std::string_view kHeadEnd = "\",\n";
constexpr std::string_view kListStart = "\"devices\":[";
constexpr std::string_view kEntryStart = "{ \n";
constexpr std::string_view kDeviceLabel = "\"Device\":\"";
constexpr std::string_view kLineEnd = "\" \n";
constexpr std::string_view kChipIdLabel = ",\"ChipID\":\"";
constexpr std::string_view kPortLabel = ",\"PORT\":\"";
constexpr std::string_view kDescriptionLabel = ",\"Description\":\"";
constexpr std::string_view kLocationLabel = ",\"LocationID\":\"";
constexpr std::string_view kSerialLabel = ",\"Serial\":\"";
constexpr std::string_view kEntryEnd = "}\n";
constexpr std::string_view kEntrySeparator = ",";
constexpr std::string_view kListEnd = "]";
constexpr std::string_view kObjectEnd = "}";

// The record is read byte by byte: its layout is the driver's, not this
// compiler's (a structure would also move with the size of the handle in it).
uint32_t ReadU32(const unsigned char* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// A text field ends at its first zero byte, or with the field when it has none.
std::string_view FieldText(const unsigned char* at, size_t size) {
  const void* zero = std::memchr(at, 0, size);
  size_t length = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - at) : size;
  return {reinterpret_cast<const char*>(at), length};
}

void AppendLine(std::string& out, std::string_view label, std::string_view value) {
  out += label;
  out += value;
  out += kLineEnd;
}

// Everything after the device line of a type-5 entry.
void AppendDescribedDevice(std::string& out, const platform::ftdi::Driver& driver, uint32_t index,
                           const unsigned char* record) {
  Handle handle = nullptr;
  bool opened = driver.open(static_cast<int>(index), &handle) == kOk;
  if (opened) {
    uint32_t chip_id = 0;
    if (driver.chip_id(handle, &chip_id) == kOk) AppendLine(out, kChipIdLabel, std::to_string(chip_id));
    int32_t port = 0;
    if (driver.com_port(handle, &port) == kOk) AppendLine(out, kPortLabel, std::to_string(port));
  }
  AppendLine(out, kDescriptionLabel,
             FieldText(record + platform::ftdi::kDescriptionOffset, platform::ftdi::kDescriptionSize));
  AppendLine(out, kLocationLabel, std::to_string(ReadU32(record + platform::ftdi::kLocationOffset)));
  AppendLine(out, kSerialLabel, FieldText(record + platform::ftdi::kSerialOffset, platform::ftdi::kSerialSize));
  // A failed close leaves nothing to do differently: the entry is complete.
  if (opened) driver.close(handle);
}

}  // namespace

std::string BuildDeviceText(const platform::ftdi::Driver& driver, size_t max_buffer_bytes) {
  uint32_t count = 0;
  if (driver.count_devices(&count) != kOk) return std::string(kCountFailure);

  std::string out(kHeadStart);
  out += std::to_string(count);
  out += kHeadEnd;

  // Checked before multiplying, so a count whose buffer the address space
  // cannot hold fails here instead of wrapping to a small buffer.
  std::unique_ptr<unsigned char[]> records;
  if (count <= max_buffer_bytes / kRecordSize) records.reset(new (std::nothrow) unsigned char[count * kRecordSize]);
  uint32_t listed = count;
  if (!records || driver.list_devices(records.get(), &listed) != kOk) {
    out += kObjectEnd;
    return out;
  }

  out += kListStart;
  std::string_view separator;
  const uint32_t entries = std::min(listed, count);
  for (uint32_t i = 0; i < entries; ++i) {
    const unsigned char* record = records.get() + size_t{i} * kRecordSize;
    out += separator;
    out += kEntryStart;
    AppendLine(out, kDeviceLabel, std::to_string(i));
    if (ReadU32(record + platform::ftdi::kTypeOffset) == kDescribedType) {
      AppendDescribedDevice(out, driver, i, record);
    }
    out += kEntryEnd;
    separator = kEntrySeparator;
  }
  out += kListEnd;
  out += kObjectEnd;
  return out;
}

}  // namespace ftdi
