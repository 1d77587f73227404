/*
 * Merges a fixed list of names into rows by position instead of by name. resolve works out the
 * merged schema and one entry per name for a given schema object. merge_fields_into_row reuses
 * that result while rows carry the same schema pointer.
 */
#include "plan/merge_plan.h"

namespace velmora::plan {

void MergePlan::resolve(const RowSchemaPtr& source) {
  RowSchemaPtr schema = source;
  std::vector<Entry> entries;
  entries.reserve(names_.size());
  bool appends = true;
  for (const auto& name : names_) {
    if (auto p = schema->find(name)) {
      entries.push_back({true, *p});
      appends = false;
    } else {
      // A new name takes the index just past the current schema, which then grows, so a repeat
      // counts as existing: names a, b, b on a row holding only a get positions 0, 1, 1.
      entries.push_back({false, schema->size()});
      schema = extend_row_schema(schema, name);
    }
  }
  note_row_fields_added(schema->size() - source->size());
  source_ = source;
  result_ = std::move(schema);
  entries_ = std::move(entries);
  only_appends_ = appends;
}

void merge_fields_into_row(MergePlan& plan, Row& row, std::span<Value> values, bool keep_existing) {
  if (values.size() != plan.names_.size()) {
    std::size_t n = std::min(values.size(), plan.names_.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (keep_existing)
        add_row_field_if_absent(row, plan.names_[i], std::move(values[i]));
      else
        set_row_field(row, plan.names_[i], std::move(values[i]));
    }
    return;
  }
  if (!plan.source_ || plan.source_ != row.schema) plan.resolve(row.schema);
  plan.reserve_room(row);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& entry = plan.entries_[i];
    if (!entry.exists)
      row.values.push_back(std::move(values[i]));
    else if (!keep_existing)
      row.values[entry.position] = std::move(values[i]);
  }
  row.schema = plan.result_;
}

}  // namespace velmora::plan
