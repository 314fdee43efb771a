#include "base/out_of_memory.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace base {
namespace {

// A failed allocation, as operator new reports it.
[[noreturn]] void allocationFails() { throw std::bad_alloc(); }

TEST(OutOfMemoryTest, AFailedAllocationBecomesTheSentinelWhateverTheBodyReturns) {
  Error asError = OutOfMemoryAsError([]() -> Error { allocationFails(); });
  EXPECT_TRUE(asError.SameAs(ErrOutOfMemory()));
  EXPECT_EQ(asError.Text(), "out of memory");

  std::expected<std::string, Error> asExpected =
      OutOfMemoryAsError([]() -> std::expected<std::string, Error> { allocationFails(); });
  ASSERT_FALSE(asExpected);
  EXPECT_TRUE(asExpected.error().SameAs(ErrOutOfMemory()));

  Error fromVoid = OutOfMemoryAsError([] { allocationFails(); });
  EXPECT_TRUE(fromVoid.SameAs(ErrOutOfMemory()));

  // A wrapped sentinel is still found under the context added on its way up.
  EXPECT_TRUE(Is(Errorf("error reading collection: %v", asError), ErrOutOfMemory()));
}

TEST(OutOfMemoryTest, ABodyThatRunsThroughKeepsItsOwnResult) {
  Error own = NewError("own failure");
  EXPECT_TRUE(OutOfMemoryAsError([&] { return own; }).SameAs(own));
  EXPECT_TRUE(OutOfMemoryAsError([] { return Error(); }).ok());
  auto value = OutOfMemoryAsError([]() -> std::expected<std::string, Error> { return std::string(3, 'x'); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "xxx");
  int ran = 0;
  EXPECT_TRUE(OutOfMemoryAsError([&] { ++ran; }).ok());
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace base
