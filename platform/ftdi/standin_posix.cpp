/*
 * Answers the six driver and chip-ID calls from a scenario held in memory, so that code using the
 * driver table runs without devices. Scenario text is parsed line by line into device entries, and
 * the exported C functions at the end pass each call to one process-wide state object. That object
 * takes its lock, logs the call, then answers from the scenario. An open call hands out a handle
 * tied to a device index, and the chip-ID, port and close calls look that handle up again.
 * Replacing the scenario drops the open handles, since their indices refer to the old device list.
 */
#include "platform/ftdi/standin.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/ftdi/ftdi.h"

namespace platform::ftdi::standin {
namespace {

// The driver's record layout, written out here on its own rather than taken
// from ftdi.h, so that a wrong offset there shows in the tests instead of
// being shared by reader and stand-in.
constexpr size_t kRecordBytes = 100;
constexpr size_t kFlagsAt = 0, kTypeAt = 4, kIdAt = 8, kLocationAt = 12;
// The serial field ends at 16 + 16 = 32, where the description starts, and the description ends at
// 32 + 68 = 100, the record size.
constexpr size_t kSerialAt = 16, kSerialBytes = 16;
// The driver's description has 64 bytes and is followed by the handle of an
// open device (zero here: the list call sees none open); scenarios may fill
// all 68 to show how the reader bounds the text.
constexpr size_t kDescriptionAt = 32, kDescriptionBytes = 68;

// The driver's codes for the failures the stand-in makes up itself.
constexpr Status kInvalidHandle = 1;
// Returned for an index that is negative, past the scenario's devices or past the handle slots.
constexpr Status kDeviceNotFound = 2;
constexpr Status kDeviceNotOpened = 3;

struct Device {
  uint32_t type = 0;
  uint32_t location = 0;
  std::string serial;
  std::string description;
  Status open_status = kOk;
  uint32_t chip_id = 0;
  Status chip_id_status = kOk;
  int32_t port = 0;
  Status port_status = kOk;
};

struct Scenario {
  Status count_status = kOk;
  uint32_t count = 0;
  Status list_status = kOk;
  // Empty unless the list statement gives a count; the list call then reports the number of
  // records it copied.
  std::optional<uint32_t> list_count;
  std::vector<Device> devices;
  Status close_status = kOk;
};

// Views need not end in a zero byte, so both are printed with explicit lengths.
[[noreturn]] void Fail(std::string_view what, std::string_view line) {
  std::fprintf(stderr, "ftdi stand-in: %.*s in scenario line \"%.*s\"\n", int(what.size()), what.data(),
               int(line.size()), line.data());
  std::abort();
}

// The whole text must be one decimal number that fits Int. Empty text, an overflow, a plus sign or
// trailing characters end the process, and so does a minus sign for an unsigned type. "0x10" fails
// too, because parsing stops at the x.
template <typename Int>
Int ParseInt(std::string_view text, std::string_view line) {
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) Fail("bad number", line);
  return value;
}

// Blanks split words and '#' cuts the line before this runs, so a text value needs %20 and %23 for
// them, and %25 for a percent sign.
std::string Unescape(std::string_view text, std::string_view line) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the sign is at 1 and 1 + 2 reaches the size
    // 3, so it fails, while "a%41" has size 4 and passes.
    if (i + 2 >= text.size()) Fail("cut %XX escape", line);
    unsigned byte = 0;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16);
    if (ec != std::errc() || end != text.data() + i + 3) Fail("bad %XX escape", line);
    out += char(byte);
    i += 2;
  }
  return out;
}

// The results are views into line and must not outlive it. A carriage return counts as a blank, so
// text with CRLF line ends parses the same.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Starts at word 1 because word 0 is the statement name. Only the first '=' splits a word, so a
// value may hold more of them. A repeated key overwrites the earlier value.
Device ParseDevice(const std::vector<std::string_view>& words, std::string_view line) {
  Device d;
  for (size_t w = 1; w < words.size(); ++w) {
    size_t eq = words[w].find('=');
    if (eq == std::string_view::npos) Fail("expected key=value", line);
    std::string_view key = words[w].substr(0, eq);
    std::string_view value = words[w].substr(eq + 1);
    if (key == "type") {
      d.type = ParseInt<uint32_t>(value, line);
    } else if (key == "location") {
      d.location = ParseInt<uint32_t>(value, line);
    } else if (key == "serial") {
      d.serial = Unescape(value, line);
      // The limit applies to the unescaped bytes. ListDevices copies the text without a check of
      // its own and relies on this one to stay inside the field.
      if (d.serial.size() > kSerialBytes) Fail("serial longer than its field", line);
    } else if (key == "description") {
      d.description = Unescape(value, line);
      if (d.description.size() > kDescriptionBytes) Fail("description longer than its field", line);
    } else if (key == "open") {
      d.open_status = ParseInt<Status>(value, line);
    } else if (key == "chipid") {
      d.chip_id = ParseInt<uint32_t>(value, line);
    } else if (key == "chipid_status") {
      d.chip_id_status = ParseInt<Status>(value, line);
    } else if (key == "port") {
      d.port = ParseInt<int32_t>(value, line);
    } else if (key == "port_status") {
      d.port_status = ParseInt<Status>(value, line);
    } else {
      Fail("unknown device key", line);
    }
  }
  return d;
}

// Device statements add up in order, while a repeated count or close statement replaces the
// earlier one. The result owns its strings, so text may go away afterwards.
Scenario Parse(std::string_view text) {
  Scenario s;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Without a '#', find gives npos and the whole line is kept. Error messages still show the
    // line with its comment.
    std::vector<std::string_view> words = Words(line.substr(0, line.find('#')));
    if (words.empty()) continue;
    if (words[0] == "count" && words.size() == 3) {
      s.count_status = ParseInt<Status>(words[1], line);
      s.count = ParseInt<uint32_t>(words[2], line);
    } else if (words[0] == "list" && (words.size() == 2 || words.size() == 3)) {
      s.list_status = ParseInt<Status>(words[1], line);
      if (words.size() == 3) s.list_count = ParseInt<uint32_t>(words[2], line);
    } else if (words[0] == "device") {
      s.devices.push_back(ParseDevice(words, line));
    } else if (words[0] == "close" && words.size() == 2) {
      s.close_status = ParseInt<Status>(words[1], line);
    } else {
      Fail("unknown statement", line);
    }
  }
  return s;
}

// Shifting writes the low byte first whatever the machine's byte order: 0x04036001 becomes 01 60
// 03 04.
void PutU32(unsigned char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Handles are addresses in this array, so they are distinct, stable and
// never null; slot i belongs to device i while it is open.
constexpr size_t kMaxOpen = 64;
// Only the addresses matter; the bytes are neither read nor written.
unsigned char handle_slots[kMaxOpen];

// Each public method takes mu_ once and calls no other public method, because the mutex is not
// recursive.
class State {
 public:
  static State& Get() {
    static State* state = new State();  // lives as long as the process; calls may come at exit
    return *state;
  }

  void SetScenario(std::string_view text) {
    std::lock_guard lock(mu_);
    scenario_ = Parse(text);
    open_.clear();
  }

  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  Status CountDevices(uint32_t* count) {
    std::lock_guard lock(mu_);
    Log("count");
    if (const char* path = std::getenv("FTDI_STANDIN_SCENARIO")) {
      std::ifstream in(path, std::ios::binary);
      if (!in) Fail("cannot read the scenario file", path);
      std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      scenario_ = Parse(text);
      // Handles go with the old device list, so a count call made while devices are open
      // invalidates them when the scenario comes from a file.
      open_.clear();
    }
    // On a failing status the caller's variable stays untouched.
    if (scenario_.count_status == kOk) *count = scenario_.count;
    return scenario_.count_status;
  }

  Status ListDevices(void* records, uint32_t* count) {
    std::lock_guard lock(mu_);
    Log("list");
    if (scenario_.list_status != kOk) return scenario_.list_status;
    // With a count of 3 and two devices, two records are written. The caller's buffer must hold
    // that many records; *count is not read as a size.
    size_t copied = std::min<size_t>(scenario_.devices.size(), scenario_.count);
    auto* out = static_cast<unsigned char*>(records);
    for (size_t i = 0; i < copied; ++i) {
      const Device& d = scenario_.devices[i];
      unsigned char* rec = out + i * kRecordBytes;
      // Zeroing first ends every text shorter than its field.
      std::memset(rec, 0, kRecordBytes);
      PutU32(rec + kFlagsAt, 0x2);  // flags: the driver's "high-speed" bit, never read
      PutU32(rec + kTypeAt, d.type);
      PutU32(rec + kIdAt, 0x04036001);  // vendor and product ID, never read
      PutU32(rec + kLocationAt, d.location);
      std::memcpy(rec + kSerialAt, d.serial.data(), d.serial.size());
      std::memcpy(rec + kDescriptionAt, d.description.data(), d.description.size());
    }
    *count = scenario_.list_count.value_or(static_cast<uint32_t>(copied));
    return kOk;
  }

  Status Open(int index, Handle* handle) {
    std::lock_guard lock(mu_);
    Log("open " + std::to_string(index));
    // The sign is tested before the casts, which would turn a negative index into a huge one.
    if (index < 0 || size_t(index) >= scenario_.devices.size() || size_t(index) >= kMaxOpen) {
      return kDeviceNotFound;
    }
    // The scripted status comes before the check for a second open, and a failure leaves no handle
    // behind.
    if (Status st = scenario_.devices[index].open_status; st != kOk) return st;
    Handle h = &handle_slots[index];
    if (open_.contains(h)) return kDeviceNotOpened;
    open_[h] = index;
    *handle = h;
    return kOk;
  }

  Status ChipId(Handle handle, uint32_t* chip_id) {
    std::lock_guard lock(mu_);
    const Device* d = LogForHandle("chipid", handle);
    if (!d) return kInvalidHandle;
    if (d->chip_id_status == kOk) *chip_id = d->chip_id;
    return d->chip_id_status;
  }

  Status ComPort(Handle handle, int32_t* port) {
    std::lock_guard lock(mu_);
    const Device* d = LogForHandle("port", handle);
    if (!d) return kInvalidHandle;
    if (d->port_status == kOk) *port = d->port;
    return d->port_status;
  }

  Status Close(Handle handle) {
    std::lock_guard lock(mu_);
    if (!LogForHandle("close", handle)) return kInvalidHandle;
    // The handle is gone even when the scripted close status is a failure, so closing it again
    // logs "close ?".
    open_.erase(handle);
    return scenario_.close_status;
  }

 private:
  // Caller holds mu_.
  void Log(std::string line) {
    // Opening and closing the file for each line gets it written out before the call returns. If
    // the file cannot be opened, the line is still kept in memory.
    if (const char* path = std::getenv("FTDI_STANDIN_LOG")) {
      if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
      }
    }
    calls_.push_back(std::move(line));
  }

  // Logs the call with the index of the device that handle is open for, and
  // returns that device, or null for a handle that is not open. Caller holds mu_.
  const Device* LogForHandle(std::string_view call, Handle handle) {
    auto it = open_.find(handle);
    if (it == open_.end()) {
      Log(std::string(call) + " ?");
      return nullptr;
    }
    Log(std::string(call) + " " + std::to_string(it->second));
    // The index needs no check because open_ is cleared whenever the devices are replaced. The
    // pointer is good only while mu_ is held.
    return &scenario_.devices[it->second];
  }

  std::mutex mu_;
  // Guarded by mu_.
  Scenario scenario_;
  std::map<Handle, int> open_;  // handle -> device index
  std::vector<std::string> calls_;
};

}  // namespace

void SetScenario(std::string_view text) { State::Get().SetScenario(text); }

std::vector<std::string> TakeCalls() { return State::Get().TakeCalls(); }

}  // namespace platform::ftdi::standin

// The libraries' exports, answered by the stand-in.
using platform::ftdi::Handle;
using platform::ftdi::Status;
using platform::ftdi::standin::State;

// NOLINTBEGIN(readability-identifier-naming): the libraries' own names
extern "C" {
// C linkage leaves parameter types out of the symbol, so the linker cannot notice a mismatch with
// the declarations in ftdi.cpp; change both together.
Status FT_CreateDeviceInfoList(uint32_t* count) { return State::Get().CountDevices(count); }
Status FT_GetDeviceInfoList(void* records, uint32_t* count) { return State::Get().ListDevices(records, count); }
Status FT_Open(int index, Handle* handle) { return State::Get().Open(index, handle); }
Status FT_GetComPortNumber(Handle handle, int32_t* port) { return State::Get().ComPort(handle, port); }
Status FT_Close(Handle handle) { return State::Get().Close(handle); }
Status FTID_GetChipIDFromHandle(Handle handle, uint32_t* chip_id) { return State::Get().ChipId(handle, chip_id); }
}
// NOLINTEND(readability-identifier-naming)
