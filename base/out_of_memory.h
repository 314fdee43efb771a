// Running out of memory as an error, not the end of the process: the error,
// and the one way code turns a failed allocation into it. The body of every
// thread the tools start, the run itself, and each large allocation that a
// library makes for its caller go through OutOfMemoryAsError; what it gives
// back travels up like any other error, and the run ends with it.
#pragma once

#include <expected>
#include <new>
#include <type_traits>

#include "base/error.h"

namespace base {

// "out of memory": an allocation failed. Made before main starts, so that
// handing it out allocates nothing.
const Error& ErrOutOfMemory();

// Lets go of a little memory kept aside since the start, the first time it is
// called; later calls do nothing. The way out of a run that ran out of memory
// allocates too (its error texts, the "Failed:" line), and when the allocation
// that failed was a small one, nothing else would be left for it.
void ReleaseMemoryReserve();

// Runs body() and gives its result; an allocation that fails inside it
// (std::bad_alloc) gives ErrOutOfMemory() instead, and the memory reserve is
// released for the way out (see ReleaseMemoryReserve). The body returns an Error,
// a std::expected<T, Error>, or nothing (then the result is an Error: empty
// when the body ran through). Whatever the body unwound is released before the
// error is handed on. Nothing the body unwinds may hold a running
// std::thread (its destructor ends the process): code that starts threads
// stops them and waits for them when it is unwound (a guard beside them).
template <class F>
auto OutOfMemoryAsError(F&& body) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    try {
      body();
      return Error();
    } catch (const std::bad_alloc&) {
      ReleaseMemoryReserve();
      return ErrOutOfMemory();
    }
  } else {
    try {
      return R(body());
    } catch (const std::bad_alloc&) {
      ReleaseMemoryReserve();
      if constexpr (std::is_same_v<R, Error>) {
        return ErrOutOfMemory();
      } else {
        return R(std::unexpect, ErrOutOfMemory());
      }
    }
  }
}

}  // namespace base
