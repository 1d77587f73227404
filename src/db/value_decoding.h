#pragma once
// Conversions shared by the result decoders of every dialect.
#include <cstdint>
#include <string_view>
#include <vector>

#include "plan/row.h"
#include "plan/value.h"

namespace velmora::db {

// The bytes as text when they are UTF-8 without NUL, else "\x" and lower-case hex.
plan::Value bytes_to_text(std::string_view bytes);
// Shortest text of the 32-bit value read back as a 64-bit one (0.1f gives 0.1).
double widen_float32_via_text(float f);
// A binary PostgreSQL NUMERIC as its full text ("NaN", "Infinity", "-Infinity"), or Null
// when the bytes are not a well-formed value.
plan::Value pg_numeric_to_text(std::string_view bytes);
// The same value as a Decimal when it fits (96-bit mantissa, scale up to 28, scale kept);
// otherwise pg_numeric_to_text.
plan::Value pg_numeric_to_value(std::string_view bytes);

// The names of a result's columns placed into one schema: a name given twice keeps its first
// position (and takes the value set last). Built once per result through the schema cache.
struct ResultLayout {
  plan::RowSchemaPtr schema;
  std::vector<std::size_t> position;  // per column
  static ResultLayout of(const std::vector<std::string>& column_names);
  // A row of the layout with every field Null.
  plan::Row empty_row() const { return plan::Row(schema, std::vector<plan::Value>(schema->size())); }
};

}  // namespace velmora::db
