// The stand-in keeps the promises of the calls it imitates: errors for bad
// handles, levels and buffers, and a watched service that starts as modelled.
#include <gtest/gtest.h>

#include "platform/service/service.h"
#include "platform/service/stand_in.h"

namespace platform::service::standin {
namespace {

// Ties the scenario to a scope: a failed ASSERT returns from the test early, and the destructor
// still removes the scenario before the next test.
struct Installed {
  explicit Installed(const Scenario& s) { Install(s); }
  ~Installed() { Uninstall(); }
};

SERVICE_STATUS_PROCESS Query(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  EXPECT_TRUE(
      QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &needed));
  // Nine DWORD fields of 4 bytes each make 36.
  EXPECT_EQ(needed, 36u);
  return status;
}

TEST(ServiceStandIn, StatusQueryRefusesBadArguments) {
  Installed installed{Scenario{}};
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(manager, L"QORVVESKService", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  uint8_t buffer[64];
  DWORD needed = 0;
  struct Bad {
    SC_HANDLE handle;
    DWORD size;
    DWORD error;
  };
  // Each case breaks one rule: 35 is one byte short for a good handle, while 36 is enough but the
  // open handle is a manager, not a service.
  for (Bad b : {Bad{service, 35, ERROR_INSUFFICIENT_BUFFER}, Bad{manager, 36, ERROR_INVALID_HANDLE}}) {
    // Cleared so that an error left by the previous case cannot satisfy the check below.
    SetLastError(0);
    EXPECT_FALSE(QueryServiceStatusEx(b.handle, SC_STATUS_PROCESS_INFO, buffer, b.size, &needed));
    EXPECT_EQ(GetLastError(), b.error);
  }
  EXPECT_EQ(needed, 36u);  // told how much a short buffer lacked
  EXPECT_EQ(Query(service).dwCurrentState, SERVICE_RUNNING);
  EXPECT_TRUE(CloseServiceHandle(service));
  // The closed handle is used again on purpose: both a second close and a query must refuse it.
  EXPECT_FALSE(CloseServiceHandle(service));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, buffer, 36, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenServiceW(manager, L"Other", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_TRUE(CloseServiceHandle(manager));
}

TEST(ServiceStandIn, ModelledStartIsPendingWithRisingCheckpointThenRunning) {
  Scenario s;
  s.watched.state = SERVICE_STOPPED;
  s.watched.start_ms = 2500;
  s.watched.start_wait_hint = 7000;
  s.tick_start = 0xFFFFFC18;  // 1000 ms before the wrap
  Installed installed{s};
  SC_HANDLE service =
      OpenServiceW(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), L"QORVVESKService", SERVICE_ALL_ACCESS);
  EXPECT_EQ(Query(service).dwCurrentState, SERVICE_STOPPED);
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  struct Step {
    DWORD state, checkpoint, wait_hint;
  };
  // The queries fall at 0, 1000, 2000 and 3000 ms after the start. With start_ms at 2500 the first
  // three find the service start pending, with checkpoints 1, 2 and 3; the fourth finds it
  // running, with checkpoint and wait hint back at 0.
  for (Step want : {Step{2, 1, 7000}, Step{2, 2, 7000}, Step{2, 3, 7000}, Step{4, 0, 0}}) {
    SERVICE_STATUS_PROCESS got = Query(service);
    EXPECT_EQ(got.dwCurrentState, want.state);
    EXPECT_EQ(got.dwCheckPoint, want.checkpoint);
    EXPECT_EQ(got.dwWaitHint, want.wait_hint);
    Sleep(1000);  // on a thread the stand-in did not start, the clock just moves on
  }
  // Four sleeps of 1000 ms, the last one after the final query.
  EXPECT_EQ(NowMs(), 4000u);
  // The first 1000 ms bring the counter to 2^32, which is 0 again; the other 3000 remain.
  EXPECT_EQ(GetTickCount(), 3000u);  // wrapped
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
}

TEST(ServiceStandIn, WithoutScenarioTheDispatcherCannotConnect) {
  // Drops any scenario still installed, so the result does not depend on which tests ran before.
  Uninstall();
  // The null pair ends the table. The empty main function is there only to fill the entry, as a
  // failed connect starts no service.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"X"), [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

}  // namespace
}  // namespace platform::service::standin
