#pragma once
// "Kind:text" of a value, so a table of cases can state both the variant and the exact text
// (a Decimal's scale included) of what it expects; a row as "name=Kind:text,...".
#include <string>

#include "plan/row.h"
#include "plan/value.h"

namespace velmora::testing {

inline std::string show_value(const plan::Value& v) {
  static const char* const kinds[] = {"Null", "Bool", "Int", "Float", "Decimal", "String", "Date", "DateTime", "Json"};
  return std::string(kinds[static_cast<int>(v.kind())]) + ":" + plan::value_to_text(v);
}

inline std::string show_fields(const plan::Row& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += ',';
    out += row.names()[i] + "=" + show_value(row.values[i]);
  }
  return out;
}

}  // namespace velmora::testing
