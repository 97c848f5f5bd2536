#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ad {

/// One failure: a chain of messages, outermost first. Each layer that adds
/// context puts its message in front of the cause it received.
///
/// A value type; copy and move freely. Any thread may use its own copy.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  /// The operating system's error `err`: "{description} (os error {err})".
  static Error from_errno(int err);

  /// The `err` of from_errno, whatever context was added since; 0 for
  /// other errors.
  int os_error() const { return os_error_; }

  /// Whether the failure may not happen again when the same thing is tried
  /// later (a connection reset, a time limit), whatever context was added
  /// since. Set where the failure is known; false unless marked.
  bool transient() const { return transient_; }
  Error&& as_transient() && {
    transient_ = true;
    return std::move(*this);
  }

  /// Appends `tail` to the innermost message, so that joined() ends with it.
  Error& end_with(std::string_view tail) {
    chain_.back() += tail;
    return *this;
  }

  /// Puts `outer` in front of this error's chain.
  Error& context(std::string outer) {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& with_context(std::string outer) && {
    context(std::move(outer));
    return std::move(*this);
  }

  /// The messages, outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& message() const { return chain_.front(); }

  /// All messages joined by ": ", outermost first.
  std::string joined() const;

  /// The fatal report for standard error: "Error: " and the outermost
  /// message, then a "Caused by:" block listing the causes. Ends with "\n".
  std::string report() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
  int os_error_ = 0;
  bool transient_ = false;
};

/// A value of type T or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  /// An error "no result": a placeholder for code that must default-construct
  /// (an aborted coroutine's completion), never a success.
  Result() : v_(std::in_place_index<1>, "no result") {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return assert(ok()), std::get<0>(v_); }
  const T& value() const& { return assert(ok()), std::get<0>(v_); }
  T&& value() && { return assert(ok()), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return assert(!ok()), std::get<1>(v_); }
  const Error& error() const& { return assert(!ok()), std::get<1>(v_); }
  Error&& error() && { return assert(!ok()), std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

/// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return error_.index() == 0; }
  explicit operator bool() const { return ok(); }

  Error& error() & { return assert(!ok()), std::get<1>(error_); }
  const Error& error() const& { return assert(!ok()), std::get<1>(error_); }
  Error&& error() && { return assert(!ok()), std::get<1>(std::move(error_)); }

 private:
  std::variant<std::monostate, Error> error_;
};

using Status = Result<void>;

}  // namespace ad
