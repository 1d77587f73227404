#pragma once
// What the JSON readers share below the token level: the bytes of the grammar and the number
// model (see parse in base/json.h).
#include <optional>
#include <string_view>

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

// A token that follows JSON's number grammar as its document, or nullopt when it is out of
// range. `integral`: the token has neither fraction nor exponent.
std::optional<Json> number_document(std::string_view token, bool integral);

}  // namespace velmora::json
