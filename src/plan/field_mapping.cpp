/*
 * Reads a list of field mappings from JSON and uses it to build a new row from each incoming one.
 * Parsing filters the entries; the first mapped row then creates a resolver over source names and
 * a merge plan over output names, both kept in FieldMappingState for later rows. Both follow
 * mapping order, so one index links an entry, its source column and its value. Failed conversions
 * are counted in the same state and turned into report lines at the end.
 */
#include "plan/field_mapping.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "plan/field_typing.h"
#include "plan/struct_reader.h"

namespace velmora::plan {

namespace {

Result<MapField> read_map_field(json::PullReader& r) {
  static constexpr std::array<MemberReader<MapField>, 5> members{{
      {"sourceField", false, text_member<MapField, &MapField::source_field>},
      {"outputName", false, text_member<MapField, &MapField::output_name>},
      {"type", false, text_member<MapField, &MapField::type>},
      {"transform", false, text_member<MapField, &MapField::transform>},
      {"include", false, bool_member<MapField, &MapField::include>},
  }};
  return read_record<MapField>(r, {"struct MapField", "struct MapField with 5 elements"}, members);
}

template <class Name>
std::vector<std::string> names_of(const std::vector<MapField>& mappings, Name name) {
  std::vector<std::string> out;
  out.reserve(mappings.size());
  for (const auto& m : mappings) out.push_back(name(m));
  return out;
}

}  // namespace

// Returns a reference into field, which must outlive it.
const std::string& mapping_source_name(const MapField& field) {
  return field.source_field.empty() ? field.output_name : field.source_field;
}

const std::string& mapping_output_name(const MapField& field) {
  return field.output_name.empty() ? field.source_field : field.output_name;
}

Result<FieldMappingState> parse_field_mappings(std::string_view text) {
  FieldMappingState state;
  if (text::is_blank(text)) return state;
  json::PullReader reader(text);
  auto entries = read_list<MapField, read_map_field>(reader);
  // Text left over after the list also counts as an error, and it replaces the entries already
  // read.
  if (entries) {
    if (auto end = reader.finish(); !end) entries = std::move(end).take_error();
  }
  if (!entries) return make_error(fmt::format("invalid field mapping: {}", entries.error()));
  // Dropping entries without a name here means the two name functions return a non-empty name for
  // the rest.
  for (auto& m : *entries)
    if (m.include && !(m.source_field.empty() && m.output_name.empty())) state.mappings.push_back(std::move(m));
  return state;
}

Row apply_field_mappings(FieldMappingState& state, Row row) {
  if (state.mappings.empty()) return row;
  if (!state.resolver || state.resolver->names().size() != state.mappings.size()) {
    state.resolver.emplace(names_of(state.mappings, mapping_source_name));
    state.merge_plan.emplace(names_of(state.mappings, mapping_output_name));
  }
  std::vector<Value> values;
  values.reserve(state.mappings.size());
  for (std::size_t i = 0; i < state.mappings.size(); ++i) {
    const MapField& m = state.mappings[i];
    const Value* v = get_mapped_column_value(*state.resolver, row, i);
    if (!v || v->is_null()) {
      // A Null still takes its slot; skipping it would shift later values against the merge plan.
      values.emplace_back();
      continue;
    }
    auto typed = plan::apply_field_type(*v, m.type, m.transform);
    if (typed.failed_type) {
      const std::string& name = mapping_output_name(m);
      auto it = state.failures.find(name);
      // The type name is stored with the first failure of an output field; later ones just raise
      // the count.
      if (it == state.failures.end())
        it = state.failures.emplace(name, ConversionFailures{0, std::string(*typed.failed_type)}).first;
      ++it->second.count;
    }
    values.push_back(std::move(typed.value));
  }
  Row out = new_empty_row();
  merge_fields_into_row(*state.merge_plan, out, std::move(values), false);
  return out;
}

std::vector<std::string> collect_sorted_field_names(const FieldMappingState& state) {
  std::vector<std::string> lines;
  lines.reserve(state.failures.size());
  for (const auto& [name, f] : state.failures)
    lines.push_back(fmt::format("field '{}': {} value(s) could not be converted to {} and were kept as they are", name,
                                f.count, f.type_name));
  return lines;
}

// Makes the next mapped row rebuild both; the failure counts stay.
void release_column_resolver(FieldMappingState& state) {
  state.resolver.reset();
  state.merge_plan.reset();
}

}  // namespace velmora::plan
