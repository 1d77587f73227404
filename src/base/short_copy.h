#pragma once
// Byte copies for the short texts rows are mostly made of (a field, a name, a number's text),
// where a call to memcpy costs more than the copy itself.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::text {

// Copies n bytes, n from sizeof(Word) to twice that, as their first and their last
// sizeof(Word) bytes (the two overlap below twice).
template <class Word>
inline void copy_both_ends(char* to, const char* from, std::size_t n) {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
}

// Copies between buffers that do not overlap: up to 16 bytes in two moves of a fixed size,
// longer texts through memcpy.
inline void copy_bytes(char* to, const char* from, std::size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    copy_both_ends<std::uint64_t>(to, from, n);
  } else if (n >= 4) {
    copy_both_ends<std::uint32_t>(to, from, n);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace velmora::text
