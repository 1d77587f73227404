/*
 * Builds pivot tables incrementally and rotates rows back. add() finds or creates the group for a
 * row's identity key, then folds the value into the cell for its pivot text. finish() asks
 * columns() for the layout and turns each group into one row, moving the identity values out, so
 * it ends the table's use for the rows added so far. index_ holds positions in groups_, which
 * keeps the output in first-seen order.
 */
#include "nodes/pivot/pivot_table.h"

#include <algorithm>
#include <utility>

#include "plan/value_folds.h"

namespace velmora::nodes::pivot {

using aggregate::AggregateAccumulator;
using aggregate::AggregateFunction;

namespace {

// Limits cells to these seven names, whatever else aggregate_function_named may accept.
AggregateFunction pivot_cell_function(const std::string& name) {
  if (name == "sum" || name == "avg" || name == "min" || name == "max" || name == "count" || name == "first" ||
      name == "last") {
    return aggregate::aggregate_function_named(name);
  }
  return AggregateFunction::unknown;
}

}  // namespace

PivotTable::PivotTable(const PivotConfig& config)
    : config_(config), cell_fn_(pivot_cell_function(config.agg_fn)), identity_slots_(config.identity_field.size()) {}

void PivotTable::add(const plan::Row& row) {
  key_.clear();
  for (std::size_t i = 0; i < config_.identity_field.size(); ++i) {
    // The separator keeps ("ab", "c") apart from ("a", "bc"). A missing field adds no text, and
    // with no identity fields all rows fall into one group.
    if (i) key_.push_back('\0');
    if (const plan::Value* v = identity_slots_[i].find(row, config_.identity_field[i])) plan::append_value_text(*v, key_);
  }
  const auto [slot, fresh] = index_.try_emplace(key_, groups_.size());
  if (fresh) {
    // Later rows of the group do not change its identity values.
    std::vector<plan::Value>& identity = groups_.emplace_back().identity;
    for (std::size_t i = 0; i < config_.identity_field.size(); ++i) {
      const plan::Value* v = identity_slots_[i].find(row, config_.identity_field[i]);
      identity.push_back(v ? *v : plan::Value::null());
    }
  }
  // Taken only after the possible emplace_back, which can move the groups in memory.
  Group* group = &groups_[slot->second];
  const plan::Value* pivot = pivot_slot_.find(row, config_.pivot_field);
  // The group already exists by now, so a row without the pivot field still yields an output row.
  if (!pivot) return;
  text_.clear();
  plan::append_value_text(*pivot, text_);
  // A null pivot value creates no dynamic column, though its cell is still kept under its text.
  if (!pivot->is_null() && seen_set_.insert(text_).second) seen_texts_.push_back(text_);
  const plan::Value* value = value_slot_.find(row, config_.value_field);
  // The pivot text has been recorded, so the column appears even if no row supplies a value for
  // it.
  if (!value) return;
  auto cell = group->cells.find(text_);
  if (cell == group->cells.end()) cell = group->cells.emplace(text_, Cell{AggregateAccumulator(cell_fn_)}).first;
  cell->second.accumulator.add(value);
}

std::vector<PivotColumn> PivotTable::columns() const {
  // Any type other than "dynamic" uses the configured list, in its own order.
  if (config_.pivot_type != "dynamic") {
    std::vector<PivotColumn> columns = config_.pivot_columns;
    for (PivotColumn& c : columns) {
      if (c.alias.empty()) c.alias = c.value;
    }
    return columns;
  }
  std::vector<std::string> texts = seen_texts_;
  // std::string compares bytes as unsigned chars: "10" before "9", "Z" before "a".
  if (config_.pivot_sort == "desc") {
    std::sort(texts.begin(), texts.end(), std::greater<>());
  } else if (config_.pivot_sort != "natural") {
    // Any sort text other than "desc" and "natural" means ascending.
    std::sort(texts.begin(), texts.end());
  }
  std::vector<PivotColumn> columns;
  columns.reserve(texts.size());
  for (std::string& t : texts) columns.push_back({t, t});
  return columns;
}

std::vector<plan::Row> PivotTable::finish() {
  const std::vector<PivotColumn> columns = this->columns();
  std::vector<plan::Row> out;
  out.reserve(groups_.size());
  for (Group& group : groups_) {
    plan::Row row;
    for (std::size_t i = 0; i < config_.identity_field.size(); ++i) {
      plan::put_row_field(row, config_.identity_field[i], std::move(group.identity[i]));
    }
    plan::NumericFold total;
    for (const PivotColumn& column : columns) {
      auto cell = group.cells.find(column.value);
      plan::Value value = cell == group.cells.end() ? config_.null_value : cell->second.accumulator.result();
      // Must precede the move below. The total covers only the laid-out columns, including
      // null_value where a cell is missing: with columns a and b, a cell for c does not count.
      if (config_.add_row_total) total.add(value);
      plan::put_row_field(row, column.alias, std::move(value));
    }
    if (config_.add_row_total) plan::put_row_field(row, "_total", total.sum());
    out.push_back(std::move(row));
  }
  // Both are cleared together, since the index would otherwise point at groups that no longer
  // exist.
  groups_.clear();
  index_.clear();
  return out;
}

Result<std::vector<plan::Row>> pivot_rows(const std::vector<plan::Row>& rows, const PivotConfig& config) {
  if (config.pivot_field.empty() || config.value_field.empty()) {
    return make_error("pivot: pivot field and value field are required");
  }
  PivotTable table(config);
  for (const plan::Row& row : rows) table.add(row);
  return table.finish();
}

// With columns a and b rotated, the row id=1, a=5, b=null gives id=1, key=a, value=5 and a second
// row for b. Null mode "exclude" drops that second row and "zero" gives it 0. A rotated column
// missing from the row is treated like a null one.
void unpivot_row(const plan::Row& row, const PivotConfig& config, std::vector<plan::Row>& out) {
  const std::vector<std::string>& rotated = config.unpivot_columns;
  // Guards against a row whose name and value lists differ in length.
  const std::size_t n = std::min(row.names().size(), row.values.size());
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::find(rotated.begin(), rotated.end(), row.names()[i]) == rotated.end()) others.push_back(i);
  }
  const bool key_first = config.unpivot_order == "key_first";
  for (const std::string& name : rotated) {
    const plan::Value* v = plan::get_row_field(row, name);
    plan::Value taken;
    if (!v || v->is_null()) {
      if (config.unpivot_null_mode == "exclude") continue;
      if (config.unpivot_null_mode == "zero") taken = plan::Value::integer(0);
    } else {
      taken = *v;
    }
    plan::Row made;
    auto put_others = [&] {
      for (std::size_t i : others) plan::put_row_field(made, row.names()[i], row.values[i]);
    };
    // The unrotated fields go in before or after the key and value pair, which sets the field
    // order of the new row.
    if (!key_first) put_others();
    plan::put_row_field(made, config.unpivot_key_field, plan::Value::string(name));
    plan::put_row_field(made, config.unpivot_value_field, std::move(taken));
    if (key_first) put_others();
    out.push_back(std::move(made));
  }
}

}  // namespace velmora::nodes::pivot
