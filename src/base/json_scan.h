#pragma once
// What the JSON readers share below the token level: the bytes of the grammar and the number
// model (see parse in base/json.h).
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"

namespace velmora::json {

inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_json_digit(char c) { return c >= '0' && c <= '9'; }
// The value of a hex digit of a \u escape, or -1.
inline int json_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The character a one-letter escape (the letter after the backslash) stands for, or -1 when
// the letter is not one ("u" included: its four hex digits follow).
inline int json_short_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

// Texts are mostly plain, so strings are looked at eight bytes at a time. The result has the
// high bit set in bytes of the word that a string cannot hold as they stand, i.e. bytes below
// 0x20, '"' and '\\' (a byte with its high bit set is never one); none when there are none.
// (x - 0x01..) & ~x & 0x80.. flags the zero bytes of x, and a borrow can flag a byte only above
// a flagged one in significance, so with the word read least significant byte first the flag
// of the first byte is always true.
[[gnu::always_inline]] inline std::uint64_t string_escape_flags(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
}

#if defined(__SSE2__)
// string_escape_flags for the sixteen bytes at p, one bit a byte (bit k for p[k]); here every
// flag is true.
[[gnu::always_inline]] inline unsigned string_escape_flags16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // v <= 0x1F
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
#endif

// "I.F" with at most 15 digits in all is an integer below 2^53 over a power of ten that a double
// holds exactly, so one division gives the correctly rounded value, the one from_chars gives.
// `digits`: the value of I and F's digits written as one; `fraction_digits`: how many F has.
inline double short_decimal_value(bool negative, std::uint64_t digits, std::size_t fraction_digits) {
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const double d = static_cast<double>(digits) / kPowersOfTen[fraction_digits];
  return negative ? -d : d;
}
inline constexpr std::size_t kShortDecimalDigits = 15;

// A token that follows JSON's number grammar as its document, or nullopt when it is out of
// range. `integral`: the token has neither fraction nor exponent.
std::optional<Json> number_document(std::string_view token, bool integral);

}  // namespace velmora::json
