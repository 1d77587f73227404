/*
 * Picks the rows of one handle and shapes a row into a JSON object by a list of fields. Row
 * selection copies pointers, not rows, and drops repeats by comparing a text key built from the
 * key fields. Shaping looks up each source field, applies its transform and only then the null
 * policy, so a transform can turn a null into a value or a value into a null.
 */
#include "nodes/json_serializer/json_flow_mapping.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "base/numbers.h"
#include "base/text.h"
#include "plan/value.h"

namespace velmora::nodes::json_serializer {
namespace {

std::vector<std::string> dedup_key_fields(const FlowMapping& mapping, const RowRefs& rows,
                                          std::span<const std::string> given) {
  // The caller's fields win over the mapping's. If the mapping has fields but none names a source,
  // the result is empty and the caller then keeps every row.
  if (!given.empty()) return {given.begin(), given.end()};
  std::vector<std::string> out;
  if (!mapping.fields.empty()) {
    for (const FlowField& f : mapping.fields) {
      if (!f.source_field.empty()) out.push_back(f.source_field);
    }
    return out;
  }
  if (rows.empty()) return out;
  // Names come from the first row alone, so a field that appears only in later rows takes no part
  // in the comparison.
  for (const std::string& name : rows.front()->names()) {
    if (name.size() >= 2 && name[0] == '_' && name[1] == '_') continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The text a mapping transform reads: a string's content, "" for null, compact JSON otherwise.
std::string mapped_value_text(const json::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return json::to_compact(v);
}

json::Json apply_mapping_transform(json::Json value, const std::string& transform) {
  if (transform.empty()) return value;
  // A null reads as "", so "to_string" turns it into an empty string and "to_bool" into false. The
  // null policy then no longer applies to it.
  const std::string t = mapped_value_text(value);
  if (transform == "trim") return std::string(text::trim(t));
  if (transform == "to_int") {
    auto i = numbers::parse_i64(text::trim(t));
    return i ? json::Json(*i) : json::Json();
  }
  if (transform == "to_float") {
    auto f = numbers::parse_float(text::trim(t));
    // JSON has no form for infinity or NaN, so these become null like text that does not parse.
    return f && std::isfinite(f->value) ? json::Json(f->value) : json::Json();
  }
  if (transform == "to_bool") {
    const std::string lower = text::to_lower(t);
    return lower == "1" || lower == "si" || lower == "yes" || lower == "sì" || lower == "true";
  }
  if (transform == "to_date") return t.substr(0, t.find('T'));
  if (transform == "to_string") return t;
  if (transform == "uppercase") return text::to_upper(t);
  if (transform == "lowercase") return text::to_lower(t);
  return value;
}

}  // namespace

RowRefs select_handle_rows(const std::string& handle, const HandleRows& rows, const FlowMappings& mappings,
                           std::span<const std::string> key_fields) {
  RowRefs out;
  if (auto it = rows.find(handle); it != rows.end() && it->second) out = *it->second;
  auto m = mappings.find(handle);
  if (m == mappings.end() || !m->second.dedup) return out;
  const std::vector<std::string> keys = dedup_key_fields(m->second, out, key_fields);
  if (keys.empty()) return out;
  std::unordered_set<std::string> seen;
  RowRefs kept;
  std::string key;
  for (const plan::Row* row : out) {
    key.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The zero byte keeps field borders apart: "ab" with "c" and "a" with "bc" would otherwise
      // give the same key. Missing, null and blank values all add nothing and so count as equal.
      if (i) key += '\0';
      const plan::Value* v = plan::get_row_field(*row, keys[i]);
      if (v && !v->is_null()) key += text::trim(plan::value_to_text(*v));
    }
    if (seen.insert(key).second) kept.push_back(row);
  }
  return kept;
}

json::Json flow_row_to_json(const plan::Row& row, std::span<const FlowField> fields, const std::string& null_default) {
  json::Json obj = json::Json::object();
  for (const FlowField& f : fields) {
    if (f.json_key.empty() || f.source_field.empty()) continue;
    const plan::Value* v = plan::get_row_field(row, f.source_field);
    json::Json value = apply_mapping_transform(v ? plan::value_to_json(*v) : json::Json(), f.transform);
    if (value.is_null()) {
      // The field's own policy comes before the node's default. Any text other than "omit" or
      // "empty" leaves the null in the object.
      const std::string& policy = f.nullable ? *f.nullable : null_default;
      if (policy == "omit") continue;
      if (policy == "empty") value = "";
    }
    obj[f.json_key] = std::move(value);
  }
  return obj;
}

}  // namespace velmora::nodes::json_serializer
