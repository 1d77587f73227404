#pragma once
// What a json_serializer node reads from its settings (`SerPlan`): the output field, the text
// form, the envelope, the null policy, what a failed write does, and the document's shape: a
// tree of node descriptions, per-handle field mappings, or neither (rows written whole).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "expr/expr_node.h"
#include "plan/node_spec.h"

namespace velmora::nodes::json_serializer {

struct FlowField {
  std::string json_key;      // `jsonKey`
  std::string source_field;  // `sourceField`
  std::string transform;
  std::optional<std::string> nullable;  // absent: the node's null_default applies
};

struct FlowMapping {
  std::vector<FlowField> fields;
  bool dedup = false;
};

struct SourceRef {
  std::string handle;
  std::string field;
};

struct TreeNode {
  std::string key;
  std::string type;
  std::vector<TreeNode> children;
  std::optional<std::string> source_handle;  // `sourceHandle`
  std::optional<std::string> source_field;   // `sourceField`
  std::optional<std::vector<SourceRef>> sources;
  std::optional<std::string> iter_handle;  // `iterHandle`
  std::optional<std::string> group_by;     // `groupBy`
  std::optional<expr::ExprNode> expr;       // `exprIr`
  std::optional<expr::ExprNode> condition;  // `conditionIr`
};

// Handle name to mapping, in byte order of the names.
using FlowMappings = std::map<std::string, FlowMapping>;

struct SerPlan {
  std::string output_field = "content";
  bool pretty = false;
  std::string envelope;
  std::string null_default = "null";
  std::string on_error = "reject";
  std::vector<TreeNode> tree;
  FlowMappings mappings;
  bool apply_types = false;
};

// The config of the spec; a null or absent config is refused like any wrong type.
Result<SerPlan> read_ser_plan(const plan::NodeSpec& spec);

}  // namespace velmora::nodes::json_serializer
