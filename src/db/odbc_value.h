#pragma once
// ODBC result columns are fetched as UTF-16 text whatever their SQL type; this is how a column
// is described, how much room one of its values gets, and how the fetched text becomes a
// Value. No conversion fails: a text its column's type cannot read stays a String.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plan/value.h"

namespace velmora::db {

enum class OdbcColumnGroup : std::uint8_t {
  character,
  long_character,
  binary,
  long_binary,
  exact_numeric,
  integer,
  approximate,
  date,
  time,
  timestamp,
  bit,
  other,
};

struct OdbcColumnDesc {
  std::string name;
  std::int16_t sql_type = 0;  // the concise SQL type
  // Characters (character types), bytes (binary types) or the precision (exact numerics);
  // 0 when undeclared.
  std::uint64_t size = 0;
  std::int16_t scale = 0;  // exact numerics only
};

OdbcColumnGroup odbc_column_group(std::int16_t sql_type);

// The character estimate of one value and whether the column counts as long (it makes the
// fetch take fewer rows at a time). One value gets twice the estimate in UTF-16 code units.
struct OdbcColumnRoom {
  std::size_t chars = 0;
  bool long_column = false;
};
OdbcColumnRoom odbc_column_room(const OdbcColumnDesc& column);

// The characters quoted in the message about a value longer than its read buffer.
inline constexpr std::size_t kOdbcUndeclaredChars = 65536;

// The value of one non-NULL field from its fetched text.
plan::Value convert_odbc_text_value(const OdbcColumnDesc& column, std::string_view text);

// A single decimal comma made a point when the text is otherwise a plain number ("1,5",
// "-2,5E3"); the text itself otherwise. `storage` holds the copy when one is made.
std::string_view normalize_decimal_comma(std::string_view text, std::string& storage);

// Hexadecimal text, optionally after "0x" or "\x", as bytes; nullopt when it is not that.
std::optional<std::string> parse_hex_bytes(std::string_view text);

}  // namespace velmora::db
