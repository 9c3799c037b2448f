#pragma once
// A value or the error that took its place. Errors travel as values up to
// main, which alone reports them and picks the exit status.

#include <type_traits>
#include <utility>
#include <variant>

template <class T, class E>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  /// An error of a narrower type that E holds (E a variant such as Failure).
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, E> && !std::is_constructible_v<T, F&&> &&
           std::is_constructible_v<E, F&&>) Result(F&& error)
      : v_(std::in_place_index<1>, E(std::forward<F>(error))) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};
