#pragma once
// Errors are values: an operation returns an Error (empty when it succeeded) or a Result<T>.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tesk {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  explicit operator bool() const noexcept { return failed_; }
  const std::string& text() const noexcept { return text_; }

  // "lead: cause", the way every layer puts its own words in front of a cause.
  Error wrap(std::string_view lead) const {
    if (!failed_) return {};
    return Error(std::string(lead) + ": " + text_);
  }
  bool contains(std::string_view part) const { return text_.find(part) != std::string::npos; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.text_ == b.text_;
  }

 private:
  bool failed_ = false;
  std::string text_;
};

inline Error fail(std::string text) { return Error(std::move(text)); }

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT

  bool ok() const noexcept { return std::holds_alternative<T>(v_); }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Error error() const {
    if (auto* e = std::get_if<Error>(&v_)) return *e;
    return {};
  }
  T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tesk
