/*
 * Keeps a value on the heap behind a copyable wrapper, so a type can contain children of its own
 * type.
 */
#pragma once
#include <memory>
#include <utility>

namespace velmora::expr {

// An owned, never-null child with value semantics (copying copies the subtree).
template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  // The source is left null and may then only be assigned to or destroyed.
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    // The copy is complete before the old child is freed, so the source may lie inside it.
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace velmora::expr
