// Error values and Result<T>: a value or an error message. Messages wrap outermost
// first: Error("inner").wrap("outer") reads "outer: inner". Test with ok(); value() of
// an error is a programming fault and throws std::logic_error with the error's message.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace common {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  // Returns a new error whose message is "<outer>: <this message>".
  Error wrap(std::string_view outer) const {
    std::string m(outer);
    m += ": ";
    m += message_;
    return Error(std::move(m));
  }

 private:
  std::string message_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    checkValue();
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    checkValue();
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    checkValue();
    return std::move(*std::get_if<0>(&v_));
  }
  const Error& error() const { return std::get<1>(v_); }

 private:
  void checkValue() const {
    if (const Error* e = std::get_if<1>(&v_)) throw std::logic_error(e->message());
  }

  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), failed_(true) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_{""};
  bool failed_ = false;
};

}  // namespace common
