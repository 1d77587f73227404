#pragma once
// A field mapping turns each incoming row into a new row of chosen fields: each taken from
// a source field, renamed and converted to a declared type. Values that cannot be converted
// pass unchanged and are counted per output field, for the report at the end of the node.
// Positions and the output schema are worked out once per incoming schema object.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "plan/column_resolver.h"
#include "plan/merge_plan.h"
#include "plan/row.h"

namespace velmora::plan {

struct MapField {
  std::string source_field;  // "sourceField"
  std::string output_name;   // "outputName"
  std::string type;
  std::string transform;
  bool include = true;
};

struct ConversionFailures {
  std::uint64_t count = 0;
  std::string type_name;  // the type of the first failure
};

struct FieldMappingState {
  // Kept entries only (include set, at least one name), in text order.
  std::vector<MapField> mappings;
  std::optional<ColumnResolver> resolver;  // over the source names, from the first row
  std::optional<MergePlan> merge_plan;     // over the output names, from the first row
  // By output name; std::map keeps them in byte order for the report.
  std::map<std::string, ConversionFailures, std::less<>> failures;
};

// The source name falls back to the output name and the other way round.
const std::string& mapping_source_name(const MapField& field);
const std::string& mapping_output_name(const MapField& field);

// A JSON array of entries, each an object {sourceField, outputName, type, transform,
// include} or an array of up to five values in that order. Blank text gives no mappings.
// Errors read "invalid field mapping: {reader's text}".
Result<FieldMappingState> parse_field_mappings(std::string_view text);

// The output row: every output name in mapping order (Null where the source field is
// missing or Null); an output name mapped twice stands once, at its first position, with
// the later value. With no mappings the row comes back unchanged.
Row apply_field_mappings(FieldMappingState& state, Row row);

// "field '{}': {} value(s) could not be converted to {} and were kept as they are", one per
// output field with failures, in byte order of the names.
std::vector<std::string> collect_sorted_field_names(const FieldMappingState& state);

void release_column_resolver(FieldMappingState& state);

}  // namespace velmora::plan
