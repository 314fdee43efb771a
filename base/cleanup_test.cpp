/*
 * Checks where close errors end up and how often the closer is closed. Each test puts its guard in
 * an inner block, so the destructor has run by the time the counts and errors are compared. Errors
 * are compared by identity, so an error with equal text would not pass.
 */
#include "base/cleanup.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace base {
namespace {

// Counts its closes and fails each with the given error.
class CountingCloser : public Closer {
 public:
  // By default every close succeeds, as an empty Error is returned.
  explicit CountingCloser(Error fail = {}) : fail_(std::move(fail)) {}
  Error Close() override {
    ++closes;
    return fail_;
  }
  int closes = 0;

 private:
  Error fail_;
};

TEST(CloseOnExitTest, DestructorHandsTheCloseErrorOn) {
  Error broken = NewError("close x: no space left on device");
  struct Case {
    const char* name;
    Error close_err;
    // An engaged optional holding an empty Error differs from nullopt: the first picks the slot
    // constructor with a free slot, the second the handler constructor.
    std::optional<Error> already;  // set: report into an Error holding this
    Error want;
  } cases[] = {
      {"handler gets the error", broken, std::nullopt, broken},
      {"handler not called on success", {}, std::nullopt, {}},
      {"first error slot takes it", broken, Error{}, broken},
      {"an earlier error is kept", broken, NewError("earlier"), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingCloser closer(c.close_err);
    std::vector<Error> handled;
    Error slot = c.already.value_or(Error{});
    // Taken before the guard exists, to tell later whether the slot was already in use.
    Error earlier = slot;
    {
      if (c.already) {
        CloseOnExit guard(closer, &slot);
      } else {
        CloseOnExit guard(closer, [&](const Error& err) { handled.push_back(err); });
      }
    }
    EXPECT_EQ(closer.closes, 1);
    if (c.already) {
      // A slot that held an error must still hold that one; a free slot must now hold the close
      // error.
      EXPECT_TRUE(slot.SameAs(earlier ? earlier : c.want));
    } else if (c.want) {
      // Stops the test here on a wrong count, since handled[0] below needs an element.
      ASSERT_EQ(handled.size(), 1u);
      EXPECT_TRUE(handled[0].SameAs(c.want));
    } else {
      EXPECT_TRUE(handled.empty());
    }
  }
}

TEST(CloseOnExitTest, ExplicitCloseReturnsTheErrorAndTheDestructorDoesNothingMore) {
  Error broken = NewError("broken");
  CountingCloser closer(broken);
  int handled = 0;
  {
    CloseOnExit guard(closer, [&](const Error&) { ++handled; });
    EXPECT_TRUE(guard.Close().SameAs(broken));
    EXPECT_FALSE(guard.Close());  // nothing left to close
  }
  EXPECT_EQ(closer.closes, 1);
  EXPECT_EQ(handled, 0);
}

TEST(CloseOnExitTest, ReleasedOrIgnoringCloserBehaves) {
  CountingCloser released;
  {
    // Fails the test if the handler is called at all.
    CloseOnExit guard(released, [](const Error&) { ADD_FAILURE() << "nothing was closed"; });
    guard.Release();
  }
  EXPECT_EQ(released.closes, 0);

  CountingCloser read_only(NewError("broken"));
  {
    auto guard = CloseOnExit::IgnoringErrors(read_only, "only read");
  }
  // Ignoring concerns the error alone; the close itself still happens.
  EXPECT_EQ(read_only.closes, 1);
}

TEST(ScopeGuardTest, RunsAtScopeEndUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard g([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard g([&] { ++runs; });
    g.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base
