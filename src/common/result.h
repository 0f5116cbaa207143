// A value or a failure text: how errors cross the boundaries between parts.
#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

struct Failure {
  std::string text;
};

// Returning this from a function that yields a Result<T> works through the converting Failure
// constructor, so the failing path need not name T.
inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  // The alternative is picked by position, so index 0 means success and 1 failure whatever T could
  // be converted from; ok() relies on that order.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}
  // Lets a body return anything its value type is made from (`return some_json;`).
  template <typename U>
    requires(!std::same_as<std::remove_cvref_t<U>, T> &&
             !std::same_as<std::remove_cvref_t<U>, Failure> &&
             !std::same_as<std::remove_cvref_t<U>, Result> && std::constructible_from<T, U>)
  Result(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Reading the value of a failure throws std::bad_variant_access, and so do * and ->, which come
  // through value(); test ok() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_).text; }
  Failure failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // The flag, not the text, marks failure, so a Failure with an empty text still counts as one.
  Result(Failure f) : failed_(true), error_(std::move(f.text)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Failure failure() const { return Failure{error_}; }

 private:
  bool failed_ = false;
  std::string error_;
};

}  // namespace common
