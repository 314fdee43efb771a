// The error a group of threads (the restore routines of a run, the insertion
// workers of a collection) ends with.
#pragma once

#include "base/error.h"
#include "common/archive/demux.h"
#include "common/util/util.h"

namespace zarvorestore {

// The first error that came, except that an error that only follows from
// another gives way to a later error that says more:
// - the bare termination error of a thread that merely saw the interrupt
//   (the collection the interrupt stopped, or a real failure, says more);
// - an archive collection whose stream failed because another collection's
//   reader stopped (that collection's own error is the cause; it may reach
//   us later, since its thread first closes its reader and joins its workers).
class FirstError {
 public:
  // Offers one thread's result; true when it is a real error (or one that
  // follows from a real error), after which the others should stop.
  bool Offer(const base::Error& err) {
    if (!err) return false;
    const bool bare = err.SameAs(common::util::ErrTerminated());
    if (!first_ || Rank(err) > Rank(first_)) first_ = err;
    return !bare;
  }
  const base::Error& Get() const { return first_; }
  // Whether the error held is a real one: no later error says more.
  bool Real() const { return first_ && Rank(first_) == 2; }
  explicit operator bool() const { return static_cast<bool>(first_); }

 private:
  // How much an error says: the bare termination least, then an error that
  // follows from another collection's, then a real one.
  static int Rank(const base::Error& err) {
    if (err.SameAs(common::util::ErrTerminated())) return 0;
    if (base::Is(err, common::archive::ErrReaderStopped())) return 1;
    return 2;
  }

  base::Error first_;
};

}  // namespace zarvorestore
