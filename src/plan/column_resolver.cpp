/*
 * Reads one column of a row through the positions cached in the resolver, which a call may refresh
 * first.
 */
#include "plan/column_resolver.h"

namespace velmora::plan {

const Value* get_mapped_column_value(ColumnResolver& resolver, const Row& row, std::size_t column) {
  if (resolver.schema_ != row.schema || !resolver.schema_) {
    resolver.positions_.clear();
    resolver.positions_.reserve(resolver.names_.size());
    // A name the schema lacks still takes a slot, so later columns keep their index.
    for (const auto& name : resolver.names_) resolver.positions_.push_back(row.schema->find(name));
    resolver.schema_ = row.schema;
    ++resolver.resolutions_;
  }
  const auto& pos = resolver.positions_[column];
  return pos ? &row.values[*pos] : nullptr;
}

}  // namespace velmora::plan
