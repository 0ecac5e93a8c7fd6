/*
 * Builds errors as chains of shared, immutable nodes. Wrapping links a new node to the cause's
 * existing one, so a fixed error keeps its identity however often it is wrapped.
 */
#include "error.h"

namespace vq {

ErrorRep::ErrorRep(std::string message) : message_(std::move(message)) {}

ErrorRep::ErrorRep(std::string message, std::shared_ptr<const ErrorRep> cause)
    : message_(std::move(message)), cause_(std::move(cause)) {}

Error Error::make(std::string message) {
  return Error(std::make_shared<const ErrorRep>(std::move(message)));
}

Error Error::wrap(std::string message, const Error& cause) {
  return Error(std::make_shared<const ErrorRep>(std::move(message), cause.rep()));
}

Error Error::prefixed(const std::string& prefix, const Error& cause) {
  return wrap(prefix + ": " + cause.message(), cause);
}

const std::string& Error::message() const {
  // Static because the function returns a reference, which must stay valid for an empty error too.
  static const std::string none;
  return rep_ ? rep_->message() : none;
}

// Compares node addresses, not text: two errors made separately from the same sentence don't
// match. An empty target matches only an empty error.
bool Error::is(const Error& target) const {
  if (!target.rep_) return !rep_;
  for (const ErrorRep* r = rep_.get(); r != nullptr; r = r->cause().get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace vq
