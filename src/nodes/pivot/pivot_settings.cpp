/*
 * Reads the props of a pivot node into one PivotConfig, using defaults for what is absent. Column
 * lists may come as a JSON array or as text holding one, so both list readers first go through
 * pivot_json_array and then convert element by element. They are strict as a whole: one malformed
 * element discards the entire list instead of giving a partial one.
 */
#include "nodes/pivot/pivot_settings.h"

#include <optional>
#include <utility>

#include "base/numbers.h"
#include "base/text.h"

namespace velmora::nodes::pivot {
namespace {

using json::Json;

// The array itself, or the array a JSON string holds (white space around it allowed).
std::optional<Json> pivot_json_array(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_array()) return *value;
  if (!value->is_string()) return std::nullopt;
  auto parsed = json::parse(value->get_ref<const std::string&>());
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(*parsed);
}

// Accepts {"value": "a", "alias": "b"} or ["a", "b"], where the alias may be left out. An alias
// that is present but not a string, null included, makes the element malformed. Other object keys
// are ignored.
std::optional<PivotColumn> pivot_column_of(const Json& element) {
  PivotColumn column;
  if (element.is_object()) {
    auto value = element.find("value");
    if (value == element.end() || !value->is_string()) return std::nullopt;
    column.value = value->get<std::string>();
    if (auto alias = element.find("alias"); alias != element.end()) {
      if (!alias->is_string()) return std::nullopt;
      column.alias = alias->get<std::string>();
    }
    return column;
  }
  if (!element.is_array() || element.empty() || element.size() > 2) return std::nullopt;
  if (!element[0].is_string()) return std::nullopt;
  column.value = element[0].get<std::string>();
  if (element.size() == 2) {
    if (!element[1].is_string()) return std::nullopt;
    column.alias = element[1].get<std::string>();
  }
  return column;
}

}  // namespace

std::vector<PivotColumn> read_pivot_columns(const Json* value) {
  auto array = pivot_json_array(value);
  if (!array) return {};
  std::vector<PivotColumn> out;
  for (const Json& element : *array) {
    auto column = pivot_column_of(element);
    // A partial list would silently lose output columns, so a single bad element empties it.
    if (!column) return {};
    out.push_back(std::move(*column));
  }
  return out;
}

std::vector<std::string> read_unpivot_columns(const Json* value) {
  auto array = pivot_json_array(value);
  if (!array) return {};
  std::vector<std::string> out;
  for (const Json& element : *array) {
    // The empty list then makes run_pivot refuse the node in unpivot mode.
    if (!element.is_string()) return {};
    out.push_back(element.get<std::string>());
  }
  return out;
}

// The order of the attempts decides the type: "42" is taken as an integer before the float reading
// could claim it, and "4.5" falls through to it. The words are case-sensitive, so "True" stays a
// string, and a string result keeps its trimmed form.
plan::Value parse_null_value(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return plan::Value::null();
  if (auto i = numbers::parse_i64(t)) return plan::Value::integer(*i);
  if (auto f = numbers::parse_float(t)) return plan::Value::floating(f->value);
  if (t == "true") return plan::Value::boolean(true);
  if (t == "false") return plan::Value::boolean(false);
  return plan::Value::string(std::string(t));
}

PivotConfig read_pivot_config(const plan::NodeSpec& spec, std::string_view node_id) {
  PivotConfig c;
  c.pivot_mode = plan::read_prop_text(spec, "pivotMode", "pivot");
  c.data_source = plan::read_prop_text(spec, "dataSource", "flow");
  c.materialize_name = plan::read_prop_text(spec, "materializeName", "");
  c.identity_field = plan::read_prop_list(spec, "identityField");
  c.pivot_field = plan::read_prop_text(spec, "pivotField", "");
  c.value_field = plan::read_prop_text(spec, "valueField", "");
  c.agg_fn = plan::read_prop_text(spec, "aggFn", "sum");
  c.pivot_type = plan::read_prop_text(spec, "pivotType", "static");
  c.pivot_sort = plan::read_prop_text(spec, "pivotSort", "asc");
  // Passed as raw JSON, not as text, because the reader accepts both an array and a string.
  c.pivot_columns = read_pivot_columns(plan::get_prop(spec, "pivotColumns"));
  // An absent prop reads as empty text and so becomes null.
  c.null_value = parse_null_value(plan::read_prop_text(spec, "nullValue", ""));
  c.add_row_total = plan::read_prop_bool(spec, "addRowTotal", false);
  c.unpivot_columns = read_unpivot_columns(plan::get_prop(spec, "unpivotColumns"));
  c.unpivot_key_field = plan::read_prop_text(spec, "unpivotKeyField", "key");
  c.unpivot_value_field = plan::read_prop_text(spec, "unpivotValueField", "value");
  c.unpivot_null_mode = plan::read_prop_text(spec, "unpivotNullMode", "include");
  c.unpivot_order = plan::read_prop_text(spec, "unpivotOrder", "identity_first");
  // Must stay after all the reads above; a new prop has to be read before this line.
  plan::report_unused_props(spec, "pivot", node_id);
  return c;
}

}  // namespace velmora::nodes::pivot
