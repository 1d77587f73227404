#pragma once
// What a transform (or transform_fields) node reads from its settings: how the computed
// fields are applied and the fields themselves. Both live in the spec's config, not in its
// props.
#include <string>
#include <vector>

#include "expr/expr_node.h"
#include "plan/node_spec.h"

namespace velmora::nodes::transform {

enum class TransformMode { add, replace, select };

// One computed field of the plan.
struct FieldExpr {
  std::string name;
  expr::ExprNode expr;
};

struct TransformSettings {
  // `mode` exactly "replace" or "select"; anything else, a missing member or a config that
  // is no object: add.
  TransformMode mode = TransformMode::add;
  // `fields`: objects {name, expr} or arrays [name, expr]. A value that is not an array, or
  // any malformed element, gives no fields at all.
  std::vector<FieldExpr> fields;
};

// Never refuses, and marks no prop read: every prop the node receives is reported unused.
TransformSettings read_transform_settings(const plan::NodeSpec& spec);

}  // namespace velmora::nodes::transform
