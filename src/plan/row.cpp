#include "plan/row.h"

namespace velmora::plan {

Row new_empty_row() { return Row(); }

const Value* get_row_field(const Row& row, std::string_view name) {
  auto i = row.schema->find(name);
  return i ? &row.values[*i] : nullptr;
}

const Value* get_row_field_hinted(const Row& row, std::string_view name, std::atomic<std::size_t>& hint) {
  std::size_t h = hint.load(std::memory_order_relaxed);
  const auto& names = row.schema->names();
  if (h < names.size() && names[h] == name) return &row.values[h];
  auto i = row.schema->find(name);
  if (!i) return nullptr;
  hint.store(*i, std::memory_order_relaxed);
  return &row.values[*i];
}

std::optional<Value> set_row_field(Row& row, std::string_view name, Value value) {
  if (auto i = row.schema->find(name)) return std::exchange(row.values[*i], std::move(value));
  row.schema = extend_row_schema(row.schema, name);
  row.values.push_back(std::move(value));
  return std::nullopt;
}

void add_row_field_if_absent(Row& row, std::string_view name, Value value) {
  if (row.schema->find(name)) return;
  row.schema = extend_row_schema(row.schema, name);
  row.values.push_back(std::move(value));
}

Row row_from_map(NameMap<Value> map) {
  Row row;
  row.values.reserve(map.size());
  for (auto& [name, value] : map) set_row_field(row, name, std::move(value));
  return row;
}

}  // namespace velmora::plan
