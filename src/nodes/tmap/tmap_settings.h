#pragma once
// What a tmap node reads from its settings: the whole mapping, one record in the spec's
// config. Types are strict (a number where a text belongs is refused), the first error is
// the one message, and nothing partial is built.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "expr/expr_node.h"
#include "plan/node_spec.h"

namespace velmora::nodes::tmap {

// The output that receives the main rows an inner lookup eliminates.
inline constexpr std::string_view kRejectedOutputId = "output_rejected";

enum class TMapJoinType { inner, left, first };

struct TMapJoinPairPlan {
  expr::ExprNode src_key_expr = expr::LiteralNode{};               // main side, per main row
  std::string dst_field;                      // lookup side when dst_key_expr is none
  std::optional<expr::ExprNode> dst_key_expr;  // lookup side, per lookup row
};

struct TMapLookupPlan {
  std::string input_id;  // port name and scope name of the matched row
  std::string label;     // second scope name; named in the load line
  TMapJoinType join_type = TMapJoinType::inner;
  std::vector<TMapJoinPairPlan> join_pairs;  // empty: loaded, never matched
};

struct TMapTransformPlan {
  std::string id;
  std::string output_name;  // field of the "__transforms__" row
  std::string output_type;  // not applied
  expr::ExprNode expr = expr::LiteralNode{};
  bool once_per_main_row = false;
};

struct TMapOutputFieldPlan {
  std::string name;
  std::string type;  // "string" keeps the value as computed; anything else converts
  expr::ExprNode expr = expr::LiteralNode{};
};

struct TMapOutputPlan {
  std::string output_id;
  std::string label;
  std::optional<expr::ExprNode> filter_expr;
  std::vector<TMapOutputFieldPlan> fields;
};

struct TMapPlan {
  std::string main_input_id;  // scope name of the main row, not a port
  std::vector<TMapLookupPlan> lookups;
  std::vector<TMapOutputPlan> outputs;
  std::vector<TMapTransformPlan> transforms;
  std::vector<std::string> lane_variables;  // kept, never used
};
using TMapSettings = TMapPlan;

// The whole config (null when absent). The reader's message, e.g. "missing field
// `lane_variables`" or "invalid type: null, expected struct TMapPlan".
Result<TMapPlan> read_tmap_plan(const json::Json& config);
Result<TMapJoinType> read_tmap_join_type(const json::Json& value);

// The plan from the spec's config; marks no prop read (the node reads no props).
Result<TMapSettings> read_tmap_settings(const plan::NodeSpec& spec);

}  // namespace velmora::nodes::tmap
