#pragma once
// Tree mode of the json_serializer node: the document described by a tree of nodes. Object
// nodes collect their children, array nodes repeat theirs per row (or per group of rows) of a
// handle, value nodes take a field of a handle's current row or an expression's result.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "expr/eval_context.h"
#include "nodes/json_serializer/json_flow_mapping.h"
#include "nodes/json_serializer/json_serializer_settings.h"

namespace velmora::nodes::json_serializer {

// The row an enclosing array is at, per handle.
using CurrentRows = plan::NameMap<const plan::Row*>;

struct ConversionCount {
  std::uint64_t count = 0;
  std::string type;  // of the first failure
};

// What stays the same for one whole document.
struct TreeContext {
  const SerPlan* plan = nullptr;
  const expr::Variables* variables = nullptr;
  // Node key to its failed type conversions, reported in byte order of the keys.
  std::map<std::string, ConversionCount> conversions;
  // collect_json_handle_fields over the whole tree, per handle, worked out once.
  plan::NameMap<std::vector<std::string>> key_fields;
};

// The node's value, or nothing (the parent leaves the member out). `top_level` for the nodes
// directly in the tree setting.
std::optional<json::Json> build_json_tree(const TreeNode& node, const HandleRows& rows, const CurrentRows& current,
                                          TreeContext& ctx, bool top_level);

// The names of the fields the nodes (at every depth) read from the handle, each once, in
// order of first appearance.
std::vector<std::string> collect_json_handle_fields(const std::vector<TreeNode>& nodes, const std::string& handle);

// For every handle some node names as `sourceHandle`, how many nodes name it.
std::map<std::string, std::size_t> collect_tree_handles(const std::vector<TreeNode>& nodes);

}  // namespace velmora::nodes::json_serializer
