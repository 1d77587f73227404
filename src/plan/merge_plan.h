#pragma once
// How a fixed list of field names is merged into rows: worked out once per schema object
// of the incoming rows, then applied without a single name comparison.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "plan/row.h"

namespace velmora::plan {

class MergePlan {
 public:
  explicit MergePlan(std::vector<std::string> names) : names_(std::move(names)) {}
  const std::vector<std::string>& names() const { return names_; }
  // The schema the plan was last worked out for (null before the first merge).
  const RowSchemaPtr& source_schema() const { return source_; }
  const RowSchemaPtr& result_schema() const { return result_; }

  // Works the plan out for the row's schema and tells whether every name is new to the row
  // and listed once: a merge of as many values as names then only appends, so the values can
  // be made straight into the row with append_fields.
  bool only_appends(const Row& row) {
    if (!source_ || source_ != row.schema) resolve(row.schema);
    return only_appends_;
  }
  // With only_appends(row): append_value(i, row.values) appends the value of each name in
  // order, and the row is given the merged schema, as merge_fields_into_row would. The values
  // have room to be made where they stay (the list never moves while they are appended), and
  // append_value sees the row as it came in.
  template <class AppendValue>
  void append_fields(Row& row, AppendValue&& append_value) const {
    reserve_room(row);
    for (std::size_t i = 0; i < names_.size(); ++i) append_value(i, row.values);
    row.schema = result_;
  }

 private:
  friend void merge_fields_into_row(MergePlan& plan, Row& row, std::span<Value> values, bool keep_existing);
  struct Entry {
    bool exists;
    std::size_t position;  // in the result schema
  };

  void resolve(const RowSchemaPtr& source);
  // The spare room of a later merge downstream comes along when the row has to move.
  void reserve_room(Row& row) const {
    const std::size_t needed = result_->size();
    if (row.values.capacity() < needed) row.values.reserve(needed + row_spare_fields());
  }

  std::vector<std::string> names_;
  bool only_appends_ = false;
  RowSchemaPtr source_;
  RowSchemaPtr result_;
  std::vector<Entry> entries_;
};

// Sets the plan's names to the values, in order. With as many values as names, fields the
// row lacks are appended in name order and existing ones overwritten in place (kept, the
// new value dropped, under keep_existing); a name listed twice that the row lacked is
// appended once and its second value wins. With another count, names and values are paired
// up to the shorter list and set one by one, and the plan is left alone.
// The values are moved from. A row without room for the added fields is moved to an
// allocation of the final size once.
void merge_fields_into_row(MergePlan& plan, Row& row, std::span<Value> values, bool keep_existing);
inline void merge_fields_into_row(MergePlan& plan, Row& row, std::vector<Value> values, bool keep_existing) {
  merge_fields_into_row(plan, row, std::span<Value>(values), keep_existing);
}

}  // namespace velmora::plan
