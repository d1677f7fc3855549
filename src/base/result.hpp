#pragma once
// Failures travel as values: a message, plus a kind for the few cases callers
// branch on (a missing file above all).
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mp {

enum class ErrorKind { Other, NotFound, Cancelled, DeadlineExceeded };

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::Other) : message(std::move(msg)), kind(k) {}
  bool notFound() const { return kind == ErrorKind::NotFound; }
  // "%w": a new message around this one that keeps the kind as the cause.
  Error wrap(std::string_view prefix) const { return Error(std::string(prefix) + message, kind); }
};

// A failure or nothing.
using Status = std::optional<Error>;

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error err) : v_(std::move(err)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T&& operator*() && { return std::move(value()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace mp
