// Clean-up objects for a scope: CloseOnExit closes what the scope opened and
// hands its close error on (a destructor cannot return it); ScopeGuard runs any
// other clean-up that no owning object does.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io.h"

namespace base {

// What a destructor does with an error it meets: report it somewhere, or log
// it. Called on the thread that runs the destructor.
using ErrorHandler = std::function<void(const Error&)>;

// Closes a Closer (an opened file, a source, a stream) when the scope ends,
// unless Close() or Release() came first. Not thread-safe by itself: one
// scope owns it.
//
// The success path calls Close() and returns its error: for a file that was
// written, a failed close may mean lost data. The destructor closes on the
// other paths (an early return, an exception) and hands a close error to
// where the constructor says, never dropping it unseen.
class CloseOnExit {
 public:
  // A close error of the destructor goes to on_error (which must be set).
  CloseOnExit(Closer& c, ErrorHandler on_error);
  // A close error of the destructor is stored in *first unless *first
  // already holds an error: the first failure is the one worth reporting.
  // first must outlive this object.
  CloseOnExit(Closer& c, Error* first);
  // For a stream that was only read: a close error of the destructor loses
  // nothing, and why says so for the reader of the call.
  static CloseOnExit IgnoringErrors(Closer& c, std::string_view why);

  ~CloseOnExit();
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

  // Closes now and returns the close error; the destructor then does nothing.
  // A second call returns no error and closes nothing.
  Error Close();
  // Leaves the closer open: someone else closes it now.
  void Release() { closer_ = nullptr; }

 private:
  Closer* closer_;
  ErrorHandler on_error_;
};

// Runs a function when the scope ends, unless dismissed. For clean-up that
// returns nothing (giving back a lent buffer, detaching a progress bar);
// an opened file wants CloseOnExit or base::File. Not thread-safe by itself.
template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (active_) f_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The function will not run.
  void Dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace base
