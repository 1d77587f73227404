#pragma once
// What an aggregate node reads from its settings: the grouping, ordering and source props, and
// the functions and having expression of its structured config.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "expr/expr_node.h"
#include "plan/node_spec.h"

namespace velmora::nodes::aggregate {

struct AggFunction {
  std::string field;  // empty: "count" counts rows
  std::string fn;     // matched exactly
  std::string alias;  // the output field
  std::optional<expr::ExprNode> filter;
  std::string separator = ", ";  // of "string_agg"
};

struct AggConfigStruct {
  std::vector<AggFunction> functions;
  std::optional<expr::ExprNode> having;
};

struct AggregateSettings {
  std::string data_source = "flow";  // `dataSource`
  std::string materialize_name;      // `materializeName`
  std::vector<std::string> group_by;
  std::string order_by;             // `orderBy`
  std::string order_dir = "asc";    // `orderDir`
  std::uint64_t limit = 0;          // 0: none
  std::string null_groups = "include";  // `nullGroups`
  AggConfigStruct config;
};

// One element of `functions`: an object, or [field, fn, alias, filter?, separator?].
// `pointer` is where the element sits in the envelope, for the repeated-member record.
Result<AggFunction> read_agg_function(const json::Json& value, const plan::NodeSpec* spec, const std::string& pointer);
// The `functions` array.
Result<std::vector<AggFunction>> read_agg_functions(const json::Json& value, const plan::NodeSpec* spec = nullptr);
// The config: an object {functions, having} or an array [functions?, having?]; null fails.
Result<AggConfigStruct> read_agg_config(const json::Json& config, const plan::NodeSpec* spec = nullptr);

// The config (its failure reads "invalid structured config (functions/having): ..."), then the
// props in their order; reports the unused props.
Result<AggregateSettings> read_aggregate_settings(const plan::NodeSpec& spec, std::string_view node_id);

}  // namespace velmora::nodes::aggregate
