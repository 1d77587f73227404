#pragma once
// UTF-8 and Unicode helpers. Every "white space" in the runner is Unicode White_Space
// (never isspace, which depends on the C locale and misses U+00A0 and friends).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::text {

// The first byte from p on that is not ASCII (no byte of a multi-byte sequence is), or end.
// ASCII runs are the common case: sixteen or eight bytes at a time, then byte by byte up to the
// byte that stopped them, since a text's last few bytes are mostly ASCII too.
[[gnu::always_inline]] inline const char* skip_ascii(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16 && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0) p += 16;
#endif
  while (end - p >= 8) {
    std::uint64_t chunk;
    __builtin_memcpy(&chunk, p, 8);
    if (chunk & 0x8080808080808080ULL) break;
    p += 8;
  }
  while (p != end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return p;
}

bool is_valid_utf8(std::string_view s);
// Length of the well-formed UTF-8 sequence that starts at byte offset pos (1 to 4), or 0 when
// the bytes there are not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos);

// Decodes the scalar value at byte offset pos and advances pos. Input must be valid UTF-8
// (a stray byte is returned as U+FFFD and skipped, so iteration always terminates).
char32_t next_scalar(std::string_view s, std::size_t& pos);
// The bytes with every invalid UTF-8 sequence written as U+FFFD.
std::string lossy_utf8(std::string_view bytes);
std::size_t count_scalars(std::string_view s);
void append_utf8(std::string& out, char32_t cp);

// \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);  // empty or only white space
// Pieces between commas, each trimmed; the pieces left empty are dropped (" a , ,b" -> a, b).
std::vector<std::string> split_comma_list(std::string_view s);
// The pieces between every `separator`, empty ones kept: "a::b" -> a, "", b; "" -> one empty piece.
std::vector<std::string_view> split_at(std::string_view s, char separator);

// Full Unicode case mapping of the root locale (ß -> SS, final sigma).
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
bool is_alphabetic(char32_t cp);  // Unicode Alphabetic property
bool is_numeric(char32_t cp);     // general category Nd, Nl or No

// ASCII-only helpers, for protocol words and settings keywords.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// The text double-quoted for messages: \" \\ \n \r \t \0 escaped, other control characters
// as \u{..} (lower-case hex), everything else as it is.
std::string debug_quote(std::string_view s);

}  // namespace velmora::text
