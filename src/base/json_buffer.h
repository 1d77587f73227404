#pragma once
// A text made of many small pieces (an event line, a row as a JSON object) gathered on the
// stack and appended to its string in a few large ones: each append to a std::string is a
// call, and most pieces are a few bytes.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"

namespace velmora::json {

class TextBuffer {
 public:
  explicit TextBuffer(std::string& out) : out_(out) {}
  ~TextBuffer() { flush(); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  [[gnu::always_inline]] void put(char c) {
    make_room(1);
    *at_++ = c;
  }
  [[gnu::always_inline]] void put(std::string_view text) {
    if (text.size() > kSize) {
      flushed().append(text);
      return;
    }
    make_room(text.size());
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  template <class Integer>
  void put_integer(Integer v) {
    make_room(24);
    at_ = std::to_chars(at_, at_ + 24, v).ptr;
  }
  // A JSON string (write_string).
  void put_string(std::string_view text) {
    const std::size_t most = max_escaped_size(text.size()) + 2;
    if (most > kSize) {
      write_string(text, flushed());
      return;
    }
    make_room(most);
    *at_++ = '"';
    at_ = write_escaped(text, at_);
    *at_++ = '"';
  }
  // The string with everything put so far, for writers that append to it themselves.
  std::string& flushed() {
    flush();
    return out_;
  }

 private:
  static constexpr std::size_t kSize = 4096;

  [[gnu::always_inline]] void make_room(std::size_t n) {
    if (static_cast<std::size_t>(buffer_ + kSize - at_) < n) flush();
  }
  [[gnu::noinline]] void flush() {
    out_.append(buffer_, static_cast<std::size_t>(at_ - buffer_));
    at_ = buffer_;
  }

  std::string& out_;
  char buffer_[kSize];
  char* at_ = buffer_;
};

}  // namespace velmora::json
