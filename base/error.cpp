/*
 * Builds errors as shared immutable nodes linked by their causes. Wrap adds a node on top, and Is
 * walks down the links comparing identity.
 */
#include "base/error.h"

namespace base {

Error Error::New(std::string text, Error cause, std::shared_ptr<const ErrorDetail> detail) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), std::move(cause), std::move(detail)});
  return e;
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  // The static string lets an empty Error return a reference that stays valid.
  return impl_ ? impl_->text : kEmpty;
}

Error Error::Cause() const { return impl_ ? impl_->cause : Error{}; }

Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error::New(std::move(text), cause);
}

bool Is(const Error& err, const Error& target) {
  // The loop never visits an empty error, so an empty target needs its own answer.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace base
