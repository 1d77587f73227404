#pragma once
// A statement written by the designer with {field} placeholders, compiled once into the two
// parameter styles: "$n" numbered by distinct name, and "?" per occurrence. Values are always
// bound; the text outside the placeholders is kept byte for byte.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velmora::db::sql_write {

struct CustomSqlStatement {
  std::string numbered_text;
  std::vector<std::string> distinct_names;
  std::string question_text;
  std::vector<std::string> occurrence_names;
};

// Non-empty, an ASCII letter or "_" first, then ASCII letters, digits or "_".
bool is_placeholder_name(std::string_view text);

// Fails only on a placeholder written inside a quoted literal.
Result<CustomSqlStatement> compile_custom_sql(std::string_view text);

// The record's members named by the statement, in the order of the style's list.
Result<std::vector<json::Json>> collect_custom_sql_params(const CustomSqlStatement& statement,
                                                          const json::Json& record, bool numbered);

}  // namespace velmora::db::sql_write
