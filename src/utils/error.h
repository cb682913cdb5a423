// Error values: every fallible operation returns one of these instead of throwing.
//
// An Error carries a message and optionally the error it wraps. Wrapping follows the
// "failed to X: <cause>" convention: the new message embeds the cause's message and the
// cause stays reachable through cause(), so callers can still test for it. Embedding a
// cause as plain text (the "%v" style) is just Error(prefix + e.message()).
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kyr {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix: cause" with cause kept as this error's cause.
  static Error Wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // An errno turned into an error, with the operation and path that failed.
  static Error FromErrno(std::string_view what, int err);

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has exactly the given message.
  bool Has(std::string_view message) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->message_ == message) return true;
    }
    return false;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// The result of an operation that yields nothing: success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)) {}  // NOLINT: implicit by design, like absl::Status.

  bool ok() const { return !err_.has_value(); }
  const Error& error() const {
    assert(err_.has_value());
    return *err_;
  }
  // The message of the error, or "<nil>" on success (the text a nil error prints as).
  std::string text() const { return ok() ? "<nil>" : err_->message(); }

 private:
  std::optional<Error> err_;
};

// A value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design.
  Result(Error e) : v_(std::move(e)) {}      // NOLINT: implicit by design.

  bool ok() const { return std::holds_alternative<T>(v_); }
  const T& value() const& {
    assert(ok());
    return std::get<T>(v_);
  }
  T& value() & {
    assert(ok());
    return std::get<T>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<T>(std::move(v_));
  }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const {
    assert(!ok());
    return std::get<Error>(v_);
  }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kyr
