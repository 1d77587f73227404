#pragma once
// The arguments of one function call, borrowed rather than copied: each refers to a value
// that outlives the call (a row field, a constant of the expression, a value the caller
// holds). Arguments the caller made for this call alone may be taken (moved out) by the
// function; the others are copied when taken.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "plan/value.h"

namespace velmora::expr {

class CallArgs {
 public:
  // Arguments beyond this position are never taken by moving.
  static constexpr std::size_t kMaxTakeable = 64;

  CallArgs() = default;
  // `takeable` has bit i set when argument i belongs to the call (and is no constant).
  CallArgs(const plan::Value* const* values, std::size_t count, std::uint64_t takeable)
      : values_(values), count_(count), takeable_(takeable) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const plan::Value& operator[](std::size_t i) const { return *values_[i]; }
  // Argument i itself: moved out when it belongs to the call, else copied; Null past the end.
  plan::Value take(std::size_t i) const {
    if (i >= count_) return plan::Value();
    if (i < kMaxTakeable && (takeable_ >> i & 1)) return std::move(*const_cast<plan::Value*>(values_[i]));
    return *values_[i];
  }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = plan::Value;
    using difference_type = std::ptrdiff_t;
    using pointer = const plan::Value*;
    using reference = const plan::Value&;
    iterator() = default;
    explicit iterator(const plan::Value* const* p) : p_(p) {}
    reference operator*() const { return **p_; }
    pointer operator->() const { return *p_; }
    iterator& operator++() {
      ++p_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++p_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.p_ == b.p_; }

   private:
    const plan::Value* const* p_ = nullptr;
  };
  iterator begin() const { return iterator(values_); }
  iterator end() const { return iterator(values_ + count_); }

 private:
  const plan::Value* const* values_ = nullptr;
  std::size_t count_ = 0;
  std::uint64_t takeable_ = 0;
};

// Arguments held by the caller in a list of its own, every one takeable.
class OwnedCallArgs {
 public:
  explicit OwnedCallArgs(std::vector<plan::Value>& values) {
    pointers_.reserve(values.size());
    for (plan::Value& v : values) pointers_.push_back(&v);
  }
  CallArgs args() const { return CallArgs(pointers_.data(), pointers_.size(), ~std::uint64_t{0}); }

 private:
  std::vector<const plan::Value*> pointers_;
};

}  // namespace velmora::expr
