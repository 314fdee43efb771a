#include "base/out_of_memory.h"

namespace base {

const Error& ErrOutOfMemory() {
  static const Error err = NewError("out of memory");
  return err;
}

namespace {

// Made while memory is still there to make it.
[[maybe_unused]] const bool kMadeAtStart = !ErrOutOfMemory().ok();

}  // namespace

}  // namespace base
