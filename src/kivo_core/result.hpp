// Result<T, E>: a value or an error, the return type of every stage that can fail.
// Errors are values in kivo; exceptions are kept for broken invariants only.
#pragma once

#include <cassert>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace kivo_core {

// Wraps an error so that a Result can be built from it unambiguously, even
// when the value and the error have the same type.
template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_ok(); return std::get<0>(v_); }
  const T& value() const& { check_ok(); return std::get<0>(v_); }
  T&& value() && { check_ok(); return std::get<0>(std::move(v_)); }

  E& error() & { check_err(); return std::get<1>(v_); }
  const E& error() const& { check_err(); return std::get<1>(v_); }
  E&& error() && { check_err(); return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_ok() const {
    if (!ok()) throw std::logic_error("internal error: Result holds an error, not a value");
  }
  void check_err() const {
    if (ok()) throw std::logic_error("internal error: Result holds a value, not an error");
  }
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
struct Ok {};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() : v_(std::in_place_index<0>) {}
  Result(Ok) : v_(std::in_place_index<0>) {}
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  void value() const {
    if (!ok()) throw std::logic_error("internal error: Result holds an error, not a value");
  }
  E& error() & { check_err(); return std::get<1>(v_); }
  const E& error() const& { check_err(); return std::get<1>(v_); }
  E&& error() && { check_err(); return std::get<1>(std::move(v_)); }

 private:
  void check_err() const {
    if (ok()) throw std::logic_error("internal error: Result holds a value, not an error");
  }
  std::variant<std::monostate, E> v_;
};

}  // namespace kivo_core

#define KIVO_CONCAT_INNER(a, b) a##b
#define KIVO_CONCAT(a, b) KIVO_CONCAT_INNER(a, b)

// KIVO_TRY(expr): evaluates a Result<void, E>-like expression and returns its
// error from the enclosing function when it failed.
#define KIVO_TRY(expr)                                              \
  do {                                                              \
    auto&& kivo_try_result_ = (expr);                               \
    if (!kivo_try_result_.ok())                                     \
      return ::kivo_core::err(std::move(kivo_try_result_).error()); \
  } while (0)

// KIVO_TRY_ASSIGN(lhs, expr): evaluates a Result, returns its error from the
// enclosing function when it failed, otherwise moves the value into lhs
// (a declaration such as `auto x` or an existing variable).
#define KIVO_TRY_ASSIGN(lhs, expr) KIVO_TRY_ASSIGN_IMPL(KIVO_CONCAT(kivo_try_, __LINE__), lhs, expr)
#define KIVO_TRY_ASSIGN_IMPL(tmp, lhs, expr)           \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) return ::kivo_core::err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
