#pragma once
// The decimal text of the last number written, kept while the numbers count up, so that the
// next one, when it is the same or a little larger (a row number, an id), is made by adding to
// the last digits of the kept text rather than by writing the number anew.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::numbers {

class CountingDecimal {
 public:
  // The text of n at `to`, which has room for 20 bytes whatever the text's length (all 20 may
  // be written); returns the end of the text.
  [[gnu::always_inline]] char* put(std::uint64_t n, char* to) {
    const bool counting = n >= last_ && n - last_ < 10;
    const unsigned step = static_cast<unsigned>(n - last_);
    last_ = n;
    if (!counting) {
      // Not counting up: nothing kept, the number written as any other.
      size_ = 0;
      return std::to_chars(to, to + 20, n).ptr;
    }
    // The kept text is copied before it is counted up, in both places: read whole right after
    // it was written a digit at a time, it would wait for those writes.
    if (size_ != 0) {
      std::memcpy(to, digits_, 20);
      if (count_up(step, to)) return to + size_;
    }
    size_ = static_cast<std::size_t>(std::to_chars(digits_, digits_ + 20, n).ptr - digits_);
    std::memcpy(to, digits_, 20);
    return to + size_;
  }
  // The same for a signed number; a negative one is written as any other.
  [[gnu::always_inline]] char* put(std::int64_t n, char* to) {
    if (n >= 0) return put(static_cast<std::uint64_t>(n), to);
    size_ = 0;
    last_ = 0;
    return std::to_chars(to, to + 20, n).ptr;
  }

 private:
  // Adds step (below ten) to the kept text and to its copy at `to`, carrying from the last
  // digit on; false (the kept text spoilt) when the carry passes the first digit.
  bool count_up(unsigned step, char* to) {
    std::size_t i = size_;
    while (step != 0) {
      if (i == 0) return false;
      --i;
      const unsigned digit = static_cast<unsigned>(digits_[i] - '0') + step;
      step = digit >= 10 ? 1 : 0;
      digits_[i] = static_cast<char>('0' + digit - 10 * step);
      to[i] = digits_[i];
    }
    return true;
  }

  char digits_[20] = {};
  std::size_t size_ = 0;  // 0: nothing kept
  std::uint64_t last_ = 0;
};

}  // namespace velmora::numbers
