// Error and Result<T>: how every fallible operation reports failure.
// An Error is a text plus an optional cause; Wrap("device init", cause) reads
// "device init: <cause text>" and keeps the cause reachable through Cause() and Is().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace valdry {

class Error {
 public:
  // A plain error with exactly this text. `kind` is an optional tag that callers can test
  // with Is() however deeply the error is wrapped later ("context canceled", ...).
  explicit Error(std::string text, std::string kind = {});

  // "<prefix>: <cause text>", keeping `cause` reachable.
  static Error Wrap(std::string_view prefix, Error cause);

  const std::string& Text() const { return text_; }
  const std::string& Kind() const { return kind_; }
  // The wrapped error, or nullptr for a plain one.
  const Error* Cause() const { return cause_.get(); }
  // True when this error or any error it wraps carries `kind`.
  bool Is(std::string_view kind) const;

 private:
  std::string text_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

// Result<T>: a value or an Error. Result<void> carries only the error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : data_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace valdry
