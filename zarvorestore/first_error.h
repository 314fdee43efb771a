// The error a group of threads (the restore routines of a run, the insertion
// workers of a collection) ends with.
#pragma once

#include "base/error.h"
#include "common/util/util.h"

namespace zarvorestore {

// The first error that came, except that the bare termination error of a
// thread that merely saw the interrupt gives way to a later error that says
// more (the collection the interrupt stopped, or a real failure).
class FirstError {
 public:
  // Offers one thread's result; true when it is a real error, after which
  // the others should stop.
  bool Offer(const base::Error& err) {
    if (!err) return false;
    const bool bare = err.SameAs(common::util::ErrTerminated());
    if (!first_ || (first_.SameAs(common::util::ErrTerminated()) && !bare)) first_ = err;
    return !bare;
  }
  const base::Error& Get() const { return first_; }
  explicit operator bool() const { return static_cast<bool>(first_); }

 private:
  base::Error first_;
};

}  // namespace zarvorestore
