#include "zarvorestore/stop_signal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarvorestore {
namespace {

// Which reasons reach the stops registered for the cut-off, and how often:
// each registered stop exactly once, and only while its registration lives.
TEST(StopSignal, TheCutOffCallsEachLiveStopOnce) {
  struct Case {
    std::string name;
    bool interrupt, fail, cutOff;
    bool registerAfter;  // the stop is registered after the reasons are set
    bool dropBefore;     // the registration is dropped before the reasons are set
    int calls;
  } cases[] = {
      {"an interrupt cuts nothing off", true, false, false, false, false, 0},
      {"a failure alone cuts nothing off", false, true, false, false, false, 0},
      {"the cut-off", false, false, true, false, false, 1},
      {"a stop registered after the cut-off is called at once", false, false, true, true, false, 1},
      {"a dropped registration is not called", false, false, true, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopSignal stop;
    int calls = 0;
    std::optional<StopSignal::Registration> reg;
    if (!c.registerAfter) reg.emplace(stop.OnCutOff([&] { ++calls; }));
    if (c.dropBefore) reg.reset();
    if (c.interrupt) stop.Interrupt();
    if (c.fail) stop.Fail();
    if (c.cutOff) {
      stop.CutOff();
      stop.CutOff();
    }
    if (c.registerAfter) reg.emplace(stop.OnCutOff([&] { ++calls; }));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(stop.IsCutOff(), c.cutOff);
    // The cut-off is a failure too: no collection starts after it.
    EXPECT_EQ(stop.Failed(), c.fail || c.cutOff);
    EXPECT_EQ(stop.Interrupted(), c.interrupt);
  }
}

}  // namespace
}  // namespace zarvorestore
