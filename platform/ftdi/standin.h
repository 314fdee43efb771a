// A stand-in for the device driver and chip-ID libraries on machines without
// them: a shared library that exports the same six calls (see ftdi.h),
// answers them from a scenario and records every call.
//
// Scenario text, one statement per line, '#' starts a comment:
//
//   count <status> <devices>   the count call's status and the number it reports
//   list <status> [<count>]    the list call's status and the count it writes
//                              back (default: the number of records it copied)
//   device key=value ...       the next device of the list, index 0 upward;
//                              keys: type, location (unsigned), serial,
//                              description (text, %XX for any byte), open
//                              (status), chipid, chipid_status, port (signed),
//                              port_status; every key defaults to 0 or empty
//   close <status>             the status of every close call
//
// The list call copies the records of the first devices, as many as the count
// call reported and the scenario holds. A serial or description that fills its
// field gets no zero byte. Handles are tracked: a second open of an open device
// fails with status 3, a call on a handle that is not open with status 1.
//
// Each call appends one line to the call log: "count", "list", "open <index>",
// "chipid <index>", "port <index>" or "close <index>", where <index> is the
// device the handle was opened for, or "?" for a handle that is not open.
//
// A process that cannot call SetScenario (a script loading the add-on) names
// a scenario file in the environment variable FTDI_STANDIN_SCENARIO, read
// anew at every count call, and a call-log file in FTDI_STANDIN_LOG, to which
// each call's line is appended as it is made.
//
// Thread-safe: one lock guards the scenario and the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::ftdi::standin {

// Replaces the scenario and closes every open handle. A malformed scenario
// ends the process with a message on standard error: it is a fault of the test.
void SetScenario(std::string_view text);

// The call-log lines since the last TakeCalls (or the start), oldest first.
std::vector<std::string> TakeCalls();

}  // namespace platform::ftdi::standin
