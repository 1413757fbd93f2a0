#pragma once
// The one error type of the program: errors carry the exact text that users see.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmora::platform {

struct Error {
  std::string text;
  int sys_code = 0;  // errno (or the system's code) underneath, 0 when none
};

// A value or an error; small stand-in for std::expected (not in GCC 12's C++20).
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velmora::platform
