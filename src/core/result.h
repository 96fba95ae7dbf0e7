// Errors are values: every fallible call returns an Expected holding either
// its value or the error of its layer. Nothing throws across components.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vexl {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : err_(std::move(u.error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  E& error() & {
    assert(!ok());
    return *err_;
  }
  const E& error() const& {
    assert(!ok());
    return *err_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*err_);
  }

 private:
  std::optional<E> err_;
};

}  // namespace vexl

// Propagates the error of an Expected expression to the caller, whose return
// type must be constructible from Unexpected of the same error type.
#define VEXL_TRY(expr)                                       \
  do {                                                       \
    auto&& vexl_try_r_ = (expr);                             \
    if (!vexl_try_r_.ok())                                   \
      return ::vexl::unexpected(std::move(vexl_try_r_).error()); \
  } while (0)

#define VEXL_CONCAT_INNER_(a, b) a##b
#define VEXL_CONCAT_(a, b) VEXL_CONCAT_INNER_(a, b)
#define VEXL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)  \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return ::vexl::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
#define VEXL_ASSIGN_OR_RETURN(lhs, expr) \
  VEXL_ASSIGN_OR_RETURN_IMPL_(VEXL_CONCAT_(vexl_aor_, __LINE__), lhs, expr)
