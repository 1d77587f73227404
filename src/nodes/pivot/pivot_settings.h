#pragma once
// What a pivot node reads from its props: every setting of both modes, whatever the mode.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "plan/node_spec.h"
#include "plan/value.h"

namespace velmora::nodes::pivot {

struct PivotColumn {
  std::string value;  // the pivot text that selects the column's rows
  std::string alias;  // the output field; the value when empty
};

struct PivotConfig {
  std::string pivot_mode = "pivot";  // `pivotMode`: "pivot" or "unpivot", exactly
  std::string data_source = "flow";  // `dataSource`
  std::string materialize_name;      // `materializeName`
  std::vector<std::string> identity_field;  // `identityField`
  std::string pivot_field;            // `pivotField`
  std::string value_field;            // `valueField`
  std::string agg_fn = "sum";         // `aggFn`
  std::string pivot_type = "static";  // `pivotType`
  std::string pivot_sort = "asc";     // `pivotSort`
  std::vector<PivotColumn> pivot_columns;
  plan::Value null_value;             // `nullValue`: the value of a cell no row fills
  bool add_row_total = false;         // `addRowTotal`
  std::vector<std::string> unpivot_columns;
  std::string unpivot_key_field = "key";
  std::string unpivot_value_field = "value";
  std::string unpivot_null_mode = "include";
  std::string unpivot_order = "identity_first";
};

// A JSON array of {value, alias?} objects or [value, alias?] arrays, or a JSON string holding
// one; anything malformed gives an empty list.
std::vector<PivotColumn> read_pivot_columns(const json::Json* value);
// A JSON array of texts, or a JSON string holding one; anything else gives an empty list.
std::vector<std::string> read_unpivot_columns(const json::Json* value);
// Trimmed: empty Null; a signed 64-bit integer Int; a float (inf and nan words included)
// Float; exactly "true"/"false" Bool; anything else the String.
plan::Value parse_null_value(std::string_view text);

// Every key, then the unused-props line.
PivotConfig read_pivot_config(const plan::NodeSpec& spec, std::string_view node_id);

}  // namespace velmora::nodes::pivot
