#pragma once
// Rows written as text for table tests of node kinds: "a=1,b=x,c=null" (Null as null, every
// other value by value_to_text).
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plan/row.h"

namespace velmora::engine::test {

inline std::string row_text(const plan::Row& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{}={}", row.names()[i], row.values[i].is_null() ? std::string("null") : plan::value_to_text(row.values[i]));
  }
  return out;
}

inline std::vector<std::string> rows_text(const std::vector<plan::Row>& rows) {
  std::vector<std::string> out;
  for (const plan::Row& row : rows) out.push_back(row_text(row));
  return out;
}

}  // namespace velmora::engine::test
