#pragma once
// A word of cache that evaluations on several threads share: read and written relaxed, since
// any value it holds is only a hint checked before use, and copied with what it holds (a copy of
// an expression or a slot starts from the same hint).
#include <atomic>

namespace velmora {

template <class T>
class RelaxedCell {
 public:
  RelaxedCell() = default;
  explicit RelaxedCell(T v) : value_(v) {}
  RelaxedCell(const RelaxedCell& o) : value_(o.load()) {}
  RelaxedCell& operator=(const RelaxedCell& o) {
    store(o.load());
    return *this;
  }
  T load() const { return value_.load(std::memory_order_relaxed); }
  void store(T v) const { value_.store(v, std::memory_order_relaxed); }

 private:
  mutable std::atomic<T> value_{};
};

}  // namespace velmora
