#include "plemo-ftdi/src/ftdi/device_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ftdi/ftdi.h"
#include "platform/ftdi/standin.h"

namespace ftdi {
namespace {

using Calls = std::vector<std::string>;

// One row: what the driver is told to do and what must come out. The calls are compared as a whole
// list, so one too many, one missing or two swapped fail the row even when the text is right.
struct Case {
  const char* name;
  const char* scenario;  // see platform/ftdi/standin.h
  // Compared byte for byte: inside an entry a space stands before each line feed, but none stands
  // after the closing brace.
  std::string want_text;
  Calls want_calls;
  // Last and with a default, so that rows not about the limit can leave it out. UINT32_MAX lets a
  // 64-bit build take the path of a 32-bit address space.
  size_t max_buffer_bytes = SIZE_MAX;
};

// The entry of the one-device example: a type-5 device whose calls all succeed.
const std::string kExampleEntry =
    "{ \n"
    "\"Device\":\"0\" \n"
    ",\"ChipID\":\"7\" \n"
    ",\"PORT\":\"3\" \n"
    ",\"Description\":\"D1\" \n"
    ",\"LocationID\":\"4660\" \n"
    ",\"Serial\":\"S1\" \n"
    "}\n";
// The number after a call is the device's index in the list. The rows where the chip ID, port or
// close call fails expect this same list: once a device is open, a failed call skips none of the
// later ones, so it is still closed.
const Calls kExampleCalls = {"count", "list", "open 0", "chipid 0", "port 0", "close 0"};

// Some rules show only in the calls. A refused buffer and a failed list call both give the head
// and a closing brace, but only the second has "list" in its log; a type-4 device is known to stay
// unopened because no "open" names it.
TEST(BuildDeviceText, TextAndDriverCalls) {
  // In a script, count and list take a status and then a number. "count 4 2" fails, so the text
  // says 0 and not 2. "count 0 1" with "list 0 3" succeeds and claims three records, but the
  // buffer was sized for one, so one entry is written. Percent codes give bytes by their hex
  // value: "Dev%20B" is "Dev B".
  const Case cases[] = {
      {"count call fails", "count 4 2\ndevice type=5\n", "{\"NumDevices\":\"0\",\n}", {"count"}},
      {"list call fails", "count 0 3\nlist 4\ndevice type=5\n", "{\"NumDevices\":\"3\",\n}", {"count", "list"}},
      {"no devices", "count 0 0\n", "{\"NumDevices\":\"0\",\n\"devices\":[]}", {"count", "list"}},
      {"type 5, every call succeeds",
       "count 0 1\ndevice type=5 chipid=7 port=3 description=D1 location=4660 serial=S1\n",
       "{\"NumDevices\":\"1\",\n\"devices\":[" + kExampleEntry + "]}", kExampleCalls},
      {"type 4, then type 5 whose open fails",
       "count 0 2\n"
       "device type=4 description=Other location=1 serial=X\n"
       "device type=5 open=3 description=Dev%20B location=305419896 serial=SN2\n",
       "{\"NumDevices\":\"2\",\n\"devices\":["
       "{ \n\"Device\":\"0\" \n}\n"
       ",{ \n\"Device\":\"1\" \n,\"Description\":\"Dev B\" \n,\"LocationID\":\"305419896\" \n,\"Serial\":\"SN2\" \n}\n"
       "]}",
       {"count", "list", "open 1"}},
      {"chip ID call fails",
       "count 0 1\ndevice type=5 chipid_status=4 chipid=7 port=3 description=D1 location=4660 serial=S1\n",
       "{\"NumDevices\":\"1\",\n\"devices\":[{ \n\"Device\":\"0\" \n,\"PORT\":\"3\" \n"
       ",\"Description\":\"D1\" \n,\"LocationID\":\"4660\" \n,\"Serial\":\"S1\" \n}\n]}",
       kExampleCalls},
      {"COM port call fails",
       "count 0 1\ndevice type=5 chipid=7 port_status=4 port=3 description=D1 location=4660 serial=S1\n",
       "{\"NumDevices\":\"1\",\n\"devices\":[{ \n\"Device\":\"0\" \n,\"ChipID\":\"7\" \n"
       ",\"Description\":\"D1\" \n,\"LocationID\":\"4660\" \n,\"Serial\":\"S1\" \n}\n]}",
       kExampleCalls},
      {"close fails, which changes nothing",
       "count 0 1\nclose 4\ndevice type=5 chipid=7 port=3 description=D1 location=4660 serial=S1\n",
       "{\"NumDevices\":\"1\",\n\"devices\":[" + kExampleEntry + "]}", kExampleCalls},
      {"port -1, largest unsigned chip ID and location",
       "count 0 1\ndevice type=5 chipid=4294967295 port=-1 description=D location=4294967295 serial=S\n",
       "{\"NumDevices\":\"1\",\n\"devices\":[{ \n\"Device\":\"0\" \n,\"ChipID\":\"4294967295\" \n,\"PORT\":\"-1\" \n"
       ",\"Description\":\"D\" \n,\"LocationID\":\"4294967295\" \n,\"Serial\":\"S\" \n}\n]}",
       kExampleCalls},
      {"quote and backslash copied unescaped",
       "count 0 1\ndevice type=5 chipid=1 port=2 description=say%22hi%5C location=0 serial=a%5C%22b\n",
       "{\"NumDevices\":\"1\",\n\"devices\":[{ \n\"Device\":\"0\" \n,\"ChipID\":\"1\" \n,\"PORT\":\"2\" \n"
       ",\"Description\":\"say\"hi\\\" \n,\"LocationID\":\"0\" \n,\"Serial\":\"a\\\"b\" \n}\n]}",
       kExampleCalls},
      // The serial runs into the description, the last record's description
      // into the end of the buffer: both are read only within their field.
      {"fields that fill their field without a zero byte",
       "count 0 2\n"
       "device type=5 open=1 serial=ABCDEFGHIJKLMNOP description=first location=1\n"
       "device type=5 open=1 serial=0123456789abcdef location=2 "
       "description=DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDE\n",
       "{\"NumDevices\":\"2\",\n\"devices\":["
       "{ \n\"Device\":\"0\" \n,\"Description\":\"first\" \n,\"LocationID\":\"1\" \n"
       ",\"Serial\":\"ABCDEFGHIJKLMNOP\" \n}\n"
       ",{ \n\"Device\":\"1\" \n"
       ",\"Description\":\"DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDE\" \n"
       ",\"LocationID\":\"2\" \n,\"Serial\":\"0123456789abcdef\" \n}\n]}",
       {"count", "list", "open 0", "open 1"}},
      {"list reports more records than the buffer holds",
       "count 0 1\nlist 0 3\ndevice type=4\ndevice type=4\ndevice type=4\n",
       "{\"NumDevices\":\"1\",\n\"devices\":[{ \n\"Device\":\"0\" \n}\n]}",
       {"count", "list"}},
      {"list reports fewer records than counted",
       "count 0 3\nlist 0 2\ndevice type=4\ndevice type=4\ndevice type=5\n",
       "{\"NumDevices\":\"3\",\n\"devices\":[{ \n\"Device\":\"0\" \n}\n,{ \n\"Device\":\"1\" \n}\n]}",
       {"count", "list"}},
      {"buffer exactly within the limit",
       "count 0 2\ndevice type=4\ndevice type=4\n",
       "{\"NumDevices\":\"2\",\n\"devices\":[{ \n\"Device\":\"0\" \n}\n,{ \n\"Device\":\"1\" \n}\n]}",
       {"count", "list"},
       2 * platform::ftdi::kRecordSize},
      {"buffer that cannot be had",
       "count 0 2\ndevice type=4\ndevice type=4\n",
       "{\"NumDevices\":\"2\",\n}",
       {"count"},
       2 * platform::ftdi::kRecordSize - 1},
      // 42949673 records are 4294967300 bytes, 4 once wrapped to 32 bits.
      {"count whose buffer overflows a 32-bit size",
       "count 0 42949673\n",
       "{\"NumDevices\":\"42949673\",\n}",
       {"count"},
       UINT32_MAX},
      {"largest count in a 32-bit address space",
       "count 0 4294967295\n",
       "{\"NumDevices\":\"4294967295\",\n}",
       {"count"},
       UINT32_MAX},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows fail at the same two lines.
    SCOPED_TRACE(c.name);
    platform::ftdi::standin::SetScenario(c.scenario);
    // Drops calls left by an earlier row or test, which would otherwise stand in front of this
    // row's own.
    platform::ftdi::standin::TakeCalls();
    // EXPECT rather than ASSERT: after a wrong text the calls are still compared and the remaining
    // rows still run.
    EXPECT_EQ(BuildDeviceText(platform::ftdi::SystemDriver(), c.max_buffer_bytes), c.want_text);
    EXPECT_EQ(platform::ftdi::standin::TakeCalls(), c.want_calls);
  }
}

// Each call opens and closes every type-5 device again: a device left open
// by one call would fail to open in the next and lose its chip ID and port.
TEST(BuildDeviceText, RepeatedCallsOpenAndCloseEachTime) {
  // Set once, outside the loop, so that what one build does to the devices can affect the next.
  // The type-6 device between the others has a description in the script, but its entry holds only
  // its index.
  platform::ftdi::standin::SetScenario(
      "count 0 3\n"
      "device type=5 chipid=11 port=4 description=A location=1 serial=SA\n"
      "device type=6 description=B\n"
      "device type=5 chipid=12 port=5 description=C location=3 serial=SC\n");
  platform::ftdi::standin::TakeCalls();
  const std::string want =
      "{\"NumDevices\":\"3\",\n\"devices\":["
      "{ \n\"Device\":\"0\" \n,\"ChipID\":\"11\" \n,\"PORT\":\"4\" \n"
      ",\"Description\":\"A\" \n,\"LocationID\":\"1\" \n,\"Serial\":\"SA\" \n}\n"
      ",{ \n\"Device\":\"1\" \n}\n"
      ",{ \n\"Device\":\"2\" \n,\"ChipID\":\"12\" \n,\"PORT\":\"5\" \n"
      ",\"Description\":\"C\" \n,\"LocationID\":\"3\" \n,\"Serial\":\"SC\" \n}\n"
      "]}";
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(BuildDeviceText(platform::ftdi::SystemDriver()), want);
    // "close 0" comes before "open 2", so the two devices are never open together, and index 1 is
    // not opened at all. Taking the log also empties it, so each round sees only its own calls.
    // The extra parentheses keep the macro from splitting the list at its commas.
    EXPECT_EQ(platform::ftdi::standin::TakeCalls(), (Calls{"count", "list", "open 0", "chipid 0", "port 0", "close 0",
                                                           "open 2", "chipid 2", "port 2", "close 2"}));
  }
}

}  // namespace
}  // namespace ftdi
