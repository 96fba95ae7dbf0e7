// BoxedOptional<T>: an optional value held behind a pointer, so an absent
// one costs a pointer instead of the value's whole size. For the large
// fields that most records leave empty: a table reader keeps every record
// of the table in memory, and an inline empty field costs its full size in
// each of them.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace vexl {

template <class T>
class BoxedOptional {
 public:
  BoxedOptional() = default;
  BoxedOptional(std::nullopt_t) {}
  BoxedOptional(T value) : box_(std::make_unique<T>(std::move(value))) {}
  BoxedOptional(std::optional<T> value) {
    if (value) box_ = std::make_unique<T>(std::move(*value));
  }
  BoxedOptional(const BoxedOptional& other)
      : box_(other.box_ ? std::make_unique<T>(*other.box_) : nullptr) {}
  BoxedOptional(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(const BoxedOptional& other) {
    if (this != &other) box_ = other.box_ ? std::make_unique<T>(*other.box_) : nullptr;
    return *this;
  }
  BoxedOptional& operator=(BoxedOptional&&) noexcept = default;

  bool has_value() const { return box_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *box_; }
  const T& operator*() const { return *box_; }
  T* operator->() { return box_.get(); }
  const T* operator->() const { return box_.get(); }
  void reset() { box_.reset(); }

  // Equal when both are absent, or both present with equal values.
  friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
    if (!a.box_ || !b.box_) return !a.box_ && !b.box_;
    return *a.box_ == *b.box_;
  }

 private:
  std::unique_ptr<T> box_;
};

}  // namespace vexl
