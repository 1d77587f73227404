#pragma once
// One record on an edge: values paired by position with the names of a shared schema.
// Copying a row copies its values and shares its schema.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/relaxed_cell.h"
#include "plan/name_map.h"
#include "plan/row_schema.h"
#include "plan/value.h"

namespace velmora::plan {

struct Row {
  // Always as many values as the schema has names.
  std::vector<Value> values;
  RowSchemaPtr schema = empty_row_schema();

  Row() = default;
  Row(RowSchemaPtr s, std::vector<Value> v) : values(std::move(v)), schema(std::move(s)) {}
  // No values yet: for a producer that fills the list where the row already stands.
  explicit Row(RowSchemaPtr s) : schema(std::move(s)) {}
  std::size_t size() const { return values.size(); }
  const std::vector<std::string>& names() const { return schema->names(); }
};

Row new_empty_row();

// Room a producer leaves in a new row for the fields that merges downstream add: the most
// fields one merge of the process has added so far (at most 16). A merge then fills the row
// where it stands instead of moving it to a larger allocation.
std::size_t row_spare_fields();
// Told by a merge how many fields it adds to the rows of one schema.
void note_row_fields_added(std::size_t count);
// An empty list of values with room for `fields` and the spare fields.
std::vector<Value> values_with_room(std::size_t fields);
// A copy of the row with the spare room.
Row copy_row_with_room(const Row& row);

const Value* get_row_field(const Row& row, std::string_view name);
// The hint is a position that held the name last time; it is checked against the name, so
// a stale or racing value only costs a lookup. Updated (relaxed) when the name is found
// elsewhere, left alone when the name is absent.
const Value* get_row_field_hinted(const Row& row, std::string_view name, std::atomic<std::size_t>& hint);

// Where one field name sits in the rows of the schema seen last: worked out once per schema,
// then a single comparison per row. One atomic word (the schema's serial and the position),
// so evaluations on several threads may share it: a racing update costs a lookup, never a
// wrong answer.
class FieldSlot {
 public:
  // The row's value of the field (its first occurrence), or nullptr when it has none.
  const Value* find(const Row& row, std::string_view name) const {
    const std::uint64_t c = cached_.load();
    if ((c >> kPositionBits) == row.schema->serial()) {
      const std::uint64_t slot = c & kPositionMask;
      return slot == 0 ? nullptr : &row.values[slot - 1];
    }
    return resolve(row, name);
  }
  Value* find(Row& row, std::string_view name) const {
    return const_cast<Value*>(find(static_cast<const Row&>(row), name));
  }

 private:
  static constexpr unsigned kPositionBits = 24;
  static constexpr std::uint64_t kPositionMask = (std::uint64_t{1} << kPositionBits) - 1;
  const Value* resolve(const Row& row, std::string_view name) const;
  // serial << 24 | position + 1 (0: absent); 0 before the first row.
  RelaxedCell<std::uint64_t> cached_;
};

// Replaces the value of an existing field in place and returns the old one; a new field is
// appended (the row's schema becomes the cached extension) and nullopt returned.
std::optional<Value> set_row_field(Row& row, std::string_view name, Value value);
inline void put_row_field(Row& row, std::string_view name, Value value) {
  set_row_field(row, name, std::move(value));
}
// set_row_field for a caller that sets the same name on row after row: the slot finds the
// field without comparing names.
inline void put_row_field(Row& row, std::string_view name, Value value, const FieldSlot& slot) {
  if (Value* field = slot.find(row, name)) {
    *field = std::move(value);
  } else {
    set_row_field(row, name, std::move(value));
  }
}
// Appends the field only when the row has no field of that name.
void add_row_field_if_absent(Row& row, std::string_view name, Value value);

// Fields in the map's iteration order, which is unspecified.
Row row_from_map(NameMap<Value> map);

// When check is set: the names, in key order, that the row's schema lacks (a name missing
// twice is listed twice). `field_of` gives a key's field name.
template <class Keys, class FieldOf>
std::vector<std::string> list_missing_fields(const Row& row, bool check, const Keys& keys, FieldOf field_of) {
  std::vector<std::string> missing;
  if (!check) return missing;
  for (const auto& key : keys) {
    const std::string& name = field_of(key);
    if (!row.schema->find(name)) missing.push_back(name);
  }
  return missing;
}

}  // namespace velmora::plan
