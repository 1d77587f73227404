#pragma once
// A plain growable buffer of bytes for writers that write straight into it: unlike a
// std::string, the room asked for is not filled first, so a writer that asks for the most a
// piece can take and writes less pays only for what it writes.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace velmora::buffers {

class GrowBuffer {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view text() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  void swap(GrowBuffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  // Where the next n bytes go; commit() then says where what was written there ends.
  char* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
  void append(std::string_view text) {
    char* at = room(text.size());
    std::memcpy(at, text.data(), text.size());
    commit(at + text.size());
  }
  void reserve(std::size_t n) {
    if (capacity_ < n) resize_room(n);
  }
  void shrink_to_fit() {
    if (capacity_ > size_) resize_room(size_);
  }

 private:
  void grow(std::size_t n) { resize_room(std::max(2 * capacity_, size_ + n)); }
  void resize_room(std::size_t capacity) {
    // Not filled: only what is written is read.
    std::unique_ptr<char[]> data(capacity > 0 ? new char[capacity] : nullptr);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace velmora::buffers
