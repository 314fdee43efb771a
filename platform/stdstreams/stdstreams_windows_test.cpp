// Each case starts this test program again as a child with some standard
// handles null or invalid; before the tests run, the child holds its closed
// streams, checks them and reports the faults it found on a pipe of its own.
#include <windows.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/stdstreams/stdstreams.h"

namespace platform::stdstreams {
namespace {

// The child's orders: "<report handle> <closed: three 0/1 digits>".
constexpr char kChildVariable[] = "ZARVO_STDSTREAMS_CHILD";

// Returns one line for each fault, or an empty string when all holds. The handles are noted after
// the first call and again after the second, so a replacement by the second call shows as a
// changed value.
std::string CheckInChild(bool in, bool out, bool err) {
  std::string faults;
  auto fault = [&](const std::string& what) { faults += what + "\n"; };
  HoldClosedStreams();
  const HANDLE held[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                         GetStdHandle(STD_ERROR_HANDLE)};
  HoldClosedStreams();  // a second call finds nothing to do
  const HANDLE again[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                          GetStdHandle(STD_ERROR_HANDLE)};
  for (int i = 0; i < 3; ++i) {
    if (held[i] == nullptr || held[i] == INVALID_HANDLE_VALUE || GetFileType(held[i]) == FILE_TYPE_UNKNOWN) {
      fault("standard handle " + std::to_string(i) + " is still closed");
    }
    if (again[i] != held[i]) fault("a second call replaced standard handle " + std::to_string(i));
  }
  char byte = 0;
  DWORD n = 0;
  if (in) {
    if (ReadFile(held[0], &byte, 1, &n, nullptr)) fault("a read of the closed standard input handle succeeded");
    // The runtime set up descriptor 0 before this code ran and does not follow the replaced
    // handle, so it is checked apart from it.
    if (_read(0, &byte, 1) != -1) fault("a C runtime read of the closed standard input succeeded");
  }
  if (out) {
    if (WriteFile(held[1], "x", 1, &n, nullptr)) fault("a write to the closed standard output handle succeeded");
    // fputs may do no more than fill the buffer, so the write counts as a success only if the
    // flush succeeds as well.
    if (std::fputs("through stdio", stdout) != EOF && std::fflush(stdout) == 0) {
      fault("a stdio write to the closed standard output succeeded");
    }
  } else if (!WriteFile(held[1], "out", 3, &n, nullptr) || n != 3) {
    fault("the open standard output no longer writes");
  }
  if (err) {
    if (WriteFile(held[2], "x", 1, &n, nullptr)) fault("a write to the closed standard error handle succeeded");
  } else if (!WriteFile(held[2], "err", 3, &n, nullptr) || n != 3) {
    fault("the open standard error no longer writes");
  }
  return faults;
}

// Runs before the tests: in the child, the checks and its end.
const bool kRanAsChild = [] {
  // The variable is set only around the start of a child, so an ordinary run of the program
  // returns here and goes on to its tests.
  const char* orders = std::getenv(kChildVariable);
  if (orders == nullptr) return false;
  unsigned long long report = 0;
  char closed[4] = {};
  // Orders of "184 101" give report 184 with input and error closed and output open. Exit status 3
  // tells the parent that the orders could not be read.
  if (std::sscanf(orders, "%llu %3s", &report, closed) != 2) ExitProcess(3);
  std::string faults = CheckInChild(closed[0] == '1', closed[1] == '1', closed[2] == '1');
  DWORD n = 0;
  // An inherited handle has the same value in the child as in the parent, which is why it can be
  // passed as a number.
  WriteFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(report)), faults.data(), static_cast<DWORD>(faults.size()),
            &n, nullptr);
  // Ending here keeps the child from reaching the tests and starting children of its own. It also
  // closes the child's pipe ends, which lets the parent's reads finish.
  ExitProcess(0);
}();

// A pipe whose write end a child can inherit, while the read end stays with the parent unless
// inheritance is switched on for it again.
struct Pipe {
  HANDLE read = nullptr, write = nullptr;
  Pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    EXPECT_TRUE(CreatePipe(&read, &write, &inherit, 0));
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  }
  ~Pipe() {
    CloseHandle(read);
    if (write != nullptr) CloseHandle(write);
  }
  void CloseWrite() {
    CloseHandle(write);
    // Null tells the destructor that this end is already closed.
    write = nullptr;
  }
  // Reads until ReadFile fails, which happens once no write handle is left in any process.
  // CloseWrite must come first, or the parent's own handle keeps this waiting forever.
  std::string ReadAll() const {
    std::string out;
    char buf[256];
    DWORD n = 0;
    while (ReadFile(read, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
  }
};

TEST(HoldClosedStreams, ClosedHandlesAreHeldAndFailAsClosed) {
  struct Case {
    const char* name;
    bool in, out, err;
    HANDLE closed;  // what the child is given for a closed stream
  };
  const Case cases[] = {
      {"none closed", false, false, false, nullptr},
      {"all null", true, true, true, nullptr},
      {"all invalid", true, true, true, INVALID_HANDLE_VALUE},
      {"output null", false, true, false, nullptr},
      {"input and error invalid", true, false, true, INVALID_HANDLE_VALUE},
  };
  std::wstring self(MAX_PATH, L'\0');
  // The call returns the length without the terminator, so the resize cuts the buffer down to the
  // path itself.
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe report, in, out, err;
    std::string orders = std::to_string(reinterpret_cast<uintptr_t>(report.write)) + " " + (c.in ? "1" : "0") +
                         (c.out ? "1" : "0") + (c.err ? "1" : "0");
    ASSERT_TRUE(SetEnvironmentVariableA(kChildVariable, orders.c_str()));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = c.in ? c.closed : in.read;
    si.hStdOutput = c.out ? c.closed : out.write;
    si.hStdError = c.err ? c.closed : err.write;
    // An open standard input is the one case where the child needs a read end.
    if (!c.in) SetHandleInformation(in.read, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    std::wstring command = L"\"" + self + L"\"";
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // The child took its copy of the environment when it was created. Clearing the variable before
    // the assertion leaves nothing behind even if the start failed.
    SetEnvironmentVariableA(kChildVariable, nullptr);
    ASSERT_TRUE(started) << GetLastError();
    report.CloseWrite();
    out.CloseWrite();
    err.CloseWrite();
    // The child writes only a few bytes to the other two pipes, so they fit in the pipes' buffers
    // while this read waits for the child to end.
    std::string faults = report.ReadAll();
    std::string got_out = out.ReadAll(), got_err = err.ReadAll();
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Starts as a failure, so an exit code that cannot be fetched does not pass for success.
    DWORD status = 1;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(faults, "");
    EXPECT_EQ(got_out, c.out ? "" : "out");
    EXPECT_EQ(got_err, c.err ? "" : "err");
  }
}

}  // namespace
}  // namespace platform::stdstreams
