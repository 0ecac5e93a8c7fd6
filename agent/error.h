// Errors as values. An `Error` is either empty (no error) or carries the
// user-facing sentence, an optional cause (the error it wraps) and, for
// errors declared once and compared by identity (`errKeyExists`, ...), the
// shared representation itself. Typed errors such as `UploadError` derive
// from `ErrorRep` and are found anywhere in a chain with `errorAs`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vq {

class Error;

// The shared, immutable body of an error. Derive from it for errors that
// carry data callers inspect.
class ErrorRep {
 public:
  explicit ErrorRep(std::string message);
  ErrorRep(std::string message, std::shared_ptr<const ErrorRep> cause);
  virtual ~ErrorRep() = default;

  const std::string& message() const { return message_; }
  const std::shared_ptr<const ErrorRep>& cause() const { return cause_; }

 private:
  std::string message_;
  std::shared_ptr<const ErrorRep> cause_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}

  // A new error with the given sentence.
  static Error make(std::string message);
  // An error whose sentence is `message` and whose chain continues with
  // `cause`; the sentence usually already contains the cause's text.
  static Error wrap(std::string message, const Error& cause);
  // "prefix: <cause's message>", keeping the chain (Go's %w).
  static Error prefixed(const std::string& prefix, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& message() const;
  Error cause() const { return rep_ ? Error(rep_->cause()) : Error(); }
  const std::shared_ptr<const ErrorRep>& rep() const { return rep_; }

  // True when `target` (a fixed error) is this error or anywhere in its chain.
  bool is(const Error& target) const;

 private:
  std::shared_ptr<const ErrorRep> rep_;
};

// The first representation of type T in the chain of `err`, or null.
template <class T>
const T* errorAs(const Error& err) {
  for (const ErrorRep* r = err.rep().get(); r != nullptr; r = r->cause().get()) {
    if (auto* t = dynamic_cast<const T*>(r)) return t;
  }
  return nullptr;
}

// A value or an error, never both.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace vq
