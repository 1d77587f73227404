/*
 * Tells whether a spreadsheet number format displays a date or time, from its numeric id or its
 * format code, and unpacks 32-bit RK cell numbers; the functions share no state.
 */
#include "formats/number_formats.h"

#include <cstring>

namespace velmora::formats {

bool is_builtin_date_format(std::uint64_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

bool is_date_format_code(std::string_view code) {
  bool in_quotes = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (in_quotes) {
      if (c == '"') in_quotes = false;
      continue;
    }
    if (c == '"') {
      in_quotes = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The next character is a literal, a width or a fill, so the d in 0\d does not make a date.
      ++i;
    } else if (c == '[') {
      std::size_t close = code.find(']', i);
      if (close == std::string_view::npos) return false;
      std::string_view inner = code.substr(i + 1, close - i - 1);
      // Elapsed-time sections ([h], [mm], [ss]) are times; colours and conditions are not.
      if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos) return true;
      i = close;
    } else if (c == ';') {
      return false;  // only the first section decides
    } else {
      char lower = static_cast<char>(c | 0x20);
      if (lower == 'd' || lower == 'm' || lower == 'y' || lower == 'h' || lower == 's') return true;
    }
  }
  return false;
}

double rk_number(std::uint32_t rk) {
  double value;
  if (rk & 0x2) {
    // Bit 1 marks a signed 30-bit integer, bit 0 a division by 100: 4939 is 1234 shifted by two
    // plus both flags, giving 12.34.
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 0x1) ? value / 100 : value;
}

}  // namespace velmora::formats
