/*
 * Implements the scope guard that closes a Closer at most once. Closing from the destructor or by
 * hand goes through Close(), which clears closer_.
 */
#include "base/cleanup.h"

#include <string>

#include "base/abort.h"

namespace base {

CloseOnExit::CloseOnExit(Closer& c, ErrorHandler on_error) : closer_(&c), on_error_(std::move(on_error)) {
  // Tests the member, because the parameter has been moved from.
  if (!on_error_) Abort("CloseOnExit needs somewhere to hand a close error");
}

CloseOnExit::CloseOnExit(Closer& c, Error* first)
    : closer_(&c), on_error_([first](const Error& err) {
        if (!*first) *first = err;
      }) {}

CloseOnExit CloseOnExit::IgnoringErrors(Closer& c, std::string_view why) {
  // Copies why into the handler, which may run long after the caller's view has ended.
  return CloseOnExit(c, [why = std::string(why)](const Error& err) { IgnoreError(err, why); });
}

CloseOnExit::~CloseOnExit() {
  if (!closer_) return;
  if (Error err = Close()) on_error_(err);
}

Error CloseOnExit::Close() {
  Closer* c = closer_;
  // Cleared before the call, so the destructor cannot close again.
  closer_ = nullptr;
  if (!c) return {};
  return c->Close();
}

}  // namespace base
