#include "base/out_of_memory.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace base {
namespace {

// A failed allocation, as operator new reports it.
[[noreturn]] void AllocationFails() { throw std::bad_alloc(); }

TEST(OutOfMemoryTest, AFailedAllocationBecomesTheSentinelWhateverTheBodyReturns) {
  Error as_error = OutOfMemoryAsError([]() -> Error { AllocationFails(); });
  EXPECT_TRUE(as_error.SameAs(ErrOutOfMemory()));
  EXPECT_EQ(as_error.Text(), "out of memory");

  std::expected<std::string, Error> as_expected =
      OutOfMemoryAsError([]() -> std::expected<std::string, Error> { AllocationFails(); });
  ASSERT_FALSE(as_expected);
  EXPECT_TRUE(as_expected.error().SameAs(ErrOutOfMemory()));

  Error from_void = OutOfMemoryAsError([] { AllocationFails(); });
  EXPECT_TRUE(from_void.SameAs(ErrOutOfMemory()));

  // A wrapped sentinel is still found under the context added on its way up.
  EXPECT_TRUE(Is(Errorf("error reading collection: %v", as_error), ErrOutOfMemory()));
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
