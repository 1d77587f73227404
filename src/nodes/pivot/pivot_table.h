#pragma once
// Pivot tables and their reverse. A PivotTable takes the rows one at a time and keeps, per
// identity key and per pivot text, only the running cell (an aggregate accumulator), so the
// rows themselves are not held; finish() lays the cells out under the columns.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "nodes/aggregate/aggregate_functions.h"
#include "nodes/pivot/pivot_settings.h"
#include "plan/row.h"

namespace velmora::nodes::pivot {

class PivotTable {
 public:
  // The config must outlive the table.
  explicit PivotTable(const PivotConfig& config);

  void add(const plan::Row& row);
  // One row per identity key in first-seen order: identity values of the group's first row,
  // one cell per column, then `_total` when asked.
  std::vector<plan::Row> finish();

 private:
  struct Cell {
    aggregate::AggregateAccumulator accumulator;
  };
  struct Group {
    std::vector<plan::Value> identity;
    std::unordered_map<std::string, Cell> cells;  // by pivot text
  };

  std::vector<PivotColumn> columns() const;

  const PivotConfig& config_;
  aggregate::AggregateFunction cell_fn_;
  std::vector<plan::FieldSlot> identity_slots_;
  plan::FieldSlot pivot_slot_;
  plan::FieldSlot value_slot_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Group> groups_;
  std::vector<std::string> seen_texts_;  // dynamic columns, first-seen order
  std::unordered_set<std::string> seen_set_;
  std::string key_;
  std::string text_;
};

// The whole table at once; fails when the pivot or value field is not named.
Result<std::vector<plan::Row>> pivot_rows(const std::vector<plan::Row>& rows, const PivotConfig& config);

// The rows one rotated column makes of one input row, appended to `out`.
void unpivot_row(const plan::Row& row, const PivotConfig& config, std::vector<plan::Row>& out);

}  // namespace velmora::nodes::pivot
