/*
 * Works on rows through their shared schemas: the schema turns a field name into a position, and
 * the value sits there in the row's own list. Adding a field swaps in an extended schema and
 * appends one value, which keeps names and values equal in number. Separately, merges raise a
 * process-wide mark that decides how much spare capacity new value lists get.
 */
#include "plan/row.h"

#include <algorithm>

namespace velmora::plan {

Row new_empty_row() { return Row(); }

namespace {

constexpr std::size_t kMaxSpareFields = 16;
std::atomic<std::size_t> g_spare_fields{0};

}  // namespace

std::size_t row_spare_fields() { return g_spare_fields.load(std::memory_order_relaxed); }

void note_row_fields_added(std::size_t count) {
  // The cap bounds what one wide merge costs all later rows: 40 added fields count as 16.
  count = std::min(count, kMaxSpareFields);
  std::size_t seen = g_spare_fields.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once another thread has stored as much, and
  // the mark never falls.
  while (count > seen && !g_spare_fields.compare_exchange_weak(seen, count, std::memory_order_relaxed)) {
  }
}

std::vector<Value> values_with_room(std::size_t fields) {
  std::vector<Value> values;
  values.reserve(fields + row_spare_fields());
  return values;
}

Row copy_row_with_room(const Row& row) {
  std::vector<Value> values = values_with_room(row.values.size());
  values.insert(values.end(), row.values.begin(), row.values.end());
  return Row(row.schema, std::move(values));
}

const Value* get_row_field(const Row& row, std::string_view name) {
  auto i = row.schema->find(name);
  return i ? &row.values[*i] : nullptr;
}

const Value* get_row_field_hinted(const Row& row, std::string_view name, std::atomic<std::size_t>& hint) {
  std::size_t h = hint.load(std::memory_order_relaxed);
  const auto& names = row.schema->names();
  // The bounds test comes first because the hint may stem from a row with more fields.
  if (h < names.size() && names[h] == name) return &row.values[h];
  auto i = row.schema->find(name);
  if (!i) return nullptr;
  hint.store(*i, std::memory_order_relaxed);
  return &row.values[*i];
}

const Value* FieldSlot::resolve(const Row& row, std::string_view name) const {
  auto i = row.schema->find(name);
  const std::uint64_t serial = row.schema->serial();
  // Serials and positions too large for the word are simply not kept.
  if (serial < (std::uint64_t{1} << (64 - kPositionBits)) && (!i || *i + 1 <= kPositionMask)) {
    // Position 2 under serial 5 is kept as 5 << 24 | 3; an absent name leaves the low bits 0, so
    // misses are remembered too.
    cached_.store(serial << kPositionBits | (i ? *i + 1 : 0));
  }
  return i ? &row.values[*i] : nullptr;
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
