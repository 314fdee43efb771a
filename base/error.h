// Error values: a cheap, immutable handle holding a text and an optional cause.
//
// An empty Error means "no error". Sentinel errors (EOF, the termination error)
// are single shared values compared by identity, so `Is` still finds them
// after any number of wrappings.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// Extra, typed facts an error may carry (a server error code, a byte offset).
// Found again with Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// Must be used: a function that returns an Error is telling its caller
// something. To drop one on purpose, say why with IgnoreError.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text, Error cause = {}, std::shared_ptr<const ErrorDetail> detail = nullptr);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The whole text ("" when there is no error).
  const std::string& Text() const;
  // The wrapped error, or an empty Error.
  Error Cause() const;
  const ErrorDetail* Detail() const;

  // The first detail of type T along the cause chain, or nullptr.
  template <class T>
  const T* As() const;

  // Identity: the same error value, not merely the same text.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

struct Error::Impl {
  std::string text;
  Error cause;
  std::shared_ptr<const ErrorDetail> detail;
};

inline const ErrorDetail* Error::Detail() const { return impl_ ? impl_->detail.get() : nullptr; }

template <class T>
const T* Error::As() const {
  for (const Impl* p = impl_.get(); p; p = p->cause.impl_.get()) {
    if (auto* d = dynamic_cast<const T*>(p->detail.get())) return d;
  }
  return nullptr;
}

inline Error NewError(std::string text) { return Error::New(std::move(text)); }

// "context: cause", keeping the cause reachable.
Error Wrap(std::string_view context, const Error& cause);

// Whether err is target or wraps it, at any depth.
bool Is(const Error& err, const Error& target);

// Drops an error on purpose. `why` says why nothing is lost (for example "the
// stream already failed and that failure is reported"); it is there for the
// reader of the call.
inline void IgnoreError(const Error& err, std::string_view why) {
  static_cast<void>(err);
  static_cast<void>(why);
}

// The same for a result whose value is not needed either.
template <class T>
void IgnoreError(const std::expected<T, Error>& result, std::string_view why) {
  static_cast<void>(result);
  static_cast<void>(why);
}

}  // namespace base
