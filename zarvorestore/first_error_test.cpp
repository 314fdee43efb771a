#include "zarvorestore/first_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace zarvorestore {
namespace {

// The error kept for results offered in a given order, whether each offer
// asks the other threads to stop, and whether the kept one is real.
TEST(FirstError, KeepsTheErrorThatSaysMostWhateverTheOrder) {
  const base::Error terminated = common::util::ErrTerminated();
  const base::Error followed =
      base::Errorf("test.b: error restoring from archive: reading bson input: %v", common::archive::ErrReaderStopped());
  const base::Error real = base::NewError("test.a: insertion error: E11000 duplicate key error");
  const base::Error later_real = base::NewError("test.c: another failure");
  struct Case {
    std::string name;
    std::vector<base::Error> offers;
    base::Error kept;
  };
  const std::vector<Case> cases = {
      {"nothing failed", {base::Error(), base::Error()}, base::Error()},
      {"the first real error stays", {real, later_real}, real},
      {"a bare termination gives way", {terminated, real}, real},
      {"an error that follows gives way to its cause", {followed, real}, real},
      {"an error that follows says more than a bare termination", {terminated, followed}, followed},
      {"the cause first stays", {real, followed, terminated}, real},
      {"only a termination", {terminated, base::Error()}, terminated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirstError first;
    for (const base::Error& err : c.offers) {
      EXPECT_EQ(first.Offer(err), err && !err.SameAs(terminated));
    }
    EXPECT_TRUE(first.Get().SameAs(c.kept)) << first.Get().Text();
    // Only a real error decides the run at once.
    EXPECT_EQ(first.Real(), c.kept.SameAs(real));
  }
}

}  // namespace
}  // namespace zarvorestore
