#pragma once
// MySQL/MariaDB result values of the binary protocol, decoded by the column's definition.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plan/value.h"

namespace velmora::db {

// What a column definition tells the decoder.
struct MysqlColumnInfo {
  int type = 0;  // enum_field_types
  unsigned int flags = 0;
  unsigned int charsetnr = 0;
  unsigned long length = 0;
};

// The type name the decoder decides by ("INT UNSIGNED", "VARBINARY", "BOOLEAN", ...).
std::string mysql_type_name(const MysqlColumnInfo& column);

// A fetched value: the integer (for integer columns), the double (FLOAT and DOUBLE, the float
// already widened), the date-time parts (temporal columns), or the bytes (everything else).
struct MysqlFetched {
  bool is_null = false;
  std::int64_t integer = 0;  // as the bits of the 64-bit value; unsigned columns reinterpret it
  double floating = 0;
  struct Time {
    unsigned int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    unsigned long micro = 0;
    bool negative = false;
  } time;
  std::string_view bytes;
};

plan::Value decode_mysql_value(const MysqlColumnInfo& column, const MysqlFetched& value);

// The general chain alone: a JSON document, else UTF-8 text (not the binary character set),
// else the bytes as text or hex.
plan::Value mysql_general_chain(std::string_view bytes, unsigned int charsetnr);

}  // namespace velmora::db
