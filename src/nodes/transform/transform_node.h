#pragma once
// The transform node (also entered as transform_fields): named fields computed from
// expressions for every row, added to the row, replacing its fields, or making up the whole
// output row.
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_dispatch.h"
#include "expr/expr_node.h"
#include "base/json.h"

namespace velmora::nodes::transform {

enum class TransformMode { add, replace, select };

// One computed field of the plan.
struct FieldExpr {
  std::string name;
  expr::ExprNode expr;
};

// "replace" and "select" exactly; anything else, a missing member or a config that is no
// object, "add".
TransformMode read_transform_mode(const json::Json& config);
// The config's "fields": objects {name, expr} or arrays [name, expr]. A value that is not an
// array, or any malformed element, gives no fields at all.
std::vector<FieldExpr> read_transform_fields(const json::Json& config);

asio::awaitable<Result<monitor::NodeStats>> run_transform(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::transform
