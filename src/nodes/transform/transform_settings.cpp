/*
 * Reads the mode and the computed fields of a transform out of the node's config, falling back to
 * defaults instead of reporting errors. The mode and the field list are read independently, so a
 * bad field list leaves the mode as it was set. Each element passes through one reader that
 * accepts two spellings and parses the expression, and its empty result is the single signal for a
 * malformed element.
 */
#include "nodes/transform/transform_settings.h"

#include <optional>
#include <utility>

#include "expr/expr_node_reader.h"

namespace velmora::nodes::transform {
namespace {

// Both spellings end in the same two pointers, so the checks after them are shared. The object
// form needs both members and ignores others; the array form needs exactly two elements.
std::optional<FieldExpr> read_field_expr(const json::Json& element) {
  const json::Json* name = nullptr;
  const json::Json* body = nullptr;
  if (element.is_object()) {
    auto n = element.find("name");
    auto e = element.find("expr");
    if (n == element.end() || e == element.end()) return std::nullopt;
    name = &*n;
    body = &*e;
  } else if (element.is_array() && element.size() == 2) {
    name = &element[0];
    body = &element[1];
  } else {
    return std::nullopt;
  }
  if (!name->is_string()) return std::nullopt;
  auto parsed = expr::parse_expr_node(*body);
  if (!parsed) return std::nullopt;
  return FieldExpr{name->get<std::string>(), std::move(*parsed)};
}

TransformMode read_mode(const json::Json& config) {
  auto it = config.find("mode");
  if (it == config.end() || !it->is_string()) return TransformMode::add;
  const std::string& mode = it->get_ref<const std::string&>();
  if (mode == "replace") return TransformMode::replace;
  if (mode == "select") return TransformMode::select;
  return TransformMode::add;
}

std::vector<FieldExpr> read_fields(const json::Json& config) {
  std::vector<FieldExpr> fields;
  auto it = config.find("fields");
  if (it == config.end() || !it->is_array()) return fields;
  for (const json::Json& element : *it) {
    std::optional<FieldExpr> field = read_field_expr(element);
    // Fields gathered so far are dropped too: with three elements and the second malformed, the
    // result is empty, not one field.
    if (!field) return {};
    fields.push_back(std::move(*field));
  }
  return fields;
}

}  // namespace

TransformSettings read_transform_settings(const plan::NodeSpec& spec) {
  TransformSettings s;
  const json::Json& config = spec.config();
  if (!config.is_object()) return s;
  s.mode = read_mode(config);
  s.fields = read_fields(config);
  return s;
}

}  // namespace velmora::nodes::transform
