#pragma once
// Positions of a fixed list of column names in the rows a node sees. The positions are
// worked out again only when a row arrives with another schema object than the last one.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "plan/row.h"

namespace velmora::plan {

class ColumnResolver {
 public:
  explicit ColumnResolver(std::vector<std::string> names) : names_(std::move(names)) {}
  const std::vector<std::string>& names() const { return names_; }
  // How many times the positions were worked out (once per change of schema object).
  std::size_t resolutions() const { return resolutions_; }

 private:
  friend const Value* get_mapped_column_value(ColumnResolver& resolver, const Row& row, std::size_t column);

  std::vector<std::string> names_;
  std::vector<std::optional<std::size_t>> positions_;
  RowSchemaPtr schema_;
  std::size_t resolutions_ = 0;
};

// The row's value of column `column` (below names().size()), or nullptr when the row has
// no such field.
const Value* get_mapped_column_value(ColumnResolver& resolver, const Row& row, std::size_t column);

}  // namespace velmora::plan
