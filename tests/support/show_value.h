#pragma once
// "Kind:text" of a value, so a table of cases can state both the variant and the exact text
// (a Decimal's scale included) of what it expects.
#include <string>

#include "plan/value.h"

namespace velmora::testing {

inline std::string show_value(const plan::Value& v) {
  static const char* const kinds[] = {"Null", "Bool", "Int", "Float", "Decimal", "String", "Date", "DateTime", "Json"};
  return std::string(kinds[static_cast<int>(v.kind())]) + ":" + plan::value_to_text(v);
}

}  // namespace velmora::testing
