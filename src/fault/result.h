/*
 * Carries either a value or an error out of a function that can fail, and gives callers macros to
 * pass the error on. Success is judged by the error handle being empty, while access to the value
 * checks the optional itself. Status is the form with no value, and error_of lets RETURN_IF_ERROR
 * accept a Result or a bare Err.
 */
#pragma once
// Result<T>: a value or an error. Functions that can fail return one.

#include <optional>
#include <type_traits>
#include <utility>

#include "fault/fault.h"

namespace brannox {

using fault::Err;

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : value_(v) {}
  Result(T&& v) : value_(std::move(v)) {}
  Result(Err e) : err_(std::move(e)) {}
  // Takes error records such as fault::Error directly, so a function can return fault::Make(...)
  // without wrapping it.
  template <class E, std::enable_if_t<std::is_base_of_v<fault::ErrorBase, std::decay_t<E>>, int> = 0>
  Result(E&& e) : err_(std::forward<E>(e)) {}
  // Accepts anything T can be built from, such as a literal for Result<std::string>. The
  // exclusions leave T, Err and error records to the constructors above.
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                 !std::is_same_v<std::decay_t<U>, Err> &&
                                 !std::is_base_of_v<fault::ErrorBase, std::decay_t<U>>,
                             bool> = true>
  Result(U&& v) : value_(std::forward<U>(v)) {}

  bool ok() const { return !err_; }
  const Err& error() const { return err_; }

  // Reading the value of an error is a programming fault: it aborts with the error's text.
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  // Refers into this Result, so a reference bound to the value of a temporary dangles after the
  // statement.
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T value_or(T fallback) const { return ok() ? *value_ : std::move(fallback); }

 private:
  T& checked() {
    // Tests the value and not the error: a Result made from an empty Err has neither, and reading
    // it aborts too.
    if (!value_) fault::DieOnValueOfError(err_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) fault::DieOnValueOfError(err_);
    return *value_;
  }

  std::optional<T> value_;
  Err err_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // No error means success, so `return {};` reports it.
  Result() = default;
  Result(Err e) : err_(std::move(e)) {}
  Result(std::nullptr_t) {}
  template <class E, class = std::enable_if_t<std::is_base_of_v<fault::ErrorBase, std::decay_t<E>>>>
  Result(E&& e) : err_(std::forward<E>(e)) {}

  bool ok() const { return !err_; }
  const Err& error() const { return err_; }

 private:
  Err err_;
};

using Status = Result<void>;

namespace detail {
inline const Err& error_of(const Err& e) {
  return e;
}
template <class T>
const Err& error_of(const Result<T>& r) {
  return r.error();
}
}  // namespace detail

}  // namespace brannox

#define BRANNOX_CONCAT_INNER(a, b) a##b
#define BRANNOX_CONCAT(a, b) BRANNOX_CONCAT_INNER(a, b)

// Returns the error of a Result (or an Err) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                              \
  do {                                                                     \
    if (::brannox::Err brannox_err_ = ::brannox::detail::error_of(expr)) { \
      return brannox_err_;                                                 \
    }                                                                      \
  } while (0)

// `ASSIGN_OR_RETURN(auto x, f());` declares x from f()'s value or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL(BRANNOX_CONCAT(brannox_res_, __LINE__), lhs, expr)
// Expands to several statements without a block so that lhs stays in scope, which means it cannot
// be the body of an if without braces. Moving out of tmp allows types that cannot be copied.
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return tmp.error();          \
  lhs = std::move(tmp).value()
