#pragma once
// What a window node reads: its props (source, partitions, order) and its list of window
// functions from the config, each entry an object or a positional array.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "expr/expr_node.h"
#include "plan/node_spec.h"
#include "plan/sort_keys.h"

namespace velmora::nodes::window {

struct WindowDef {
  std::string fn;
  std::string field;
  std::string output_field;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> n;
  std::optional<expr::ExprNode> expr;
  std::optional<json::Json> null_default;  // never JSON null: null is absent
};

struct WindowConfig {
  std::vector<WindowDef> windows;
};

struct WindowProps {
  std::string data_source = "flow";        // dataSource; only "materialize" reads the dataset
  std::string materialize_name;            // materializeName
  std::vector<std::string> partition_by;   // partitionBy
  std::vector<plan::SortKey> order;        // orderBy with orderDir
};

// The config as WindowConfig: an object (only "windows" read) or an array holding the list
// first. The reader's message names "struct WindowConfig" / "struct WindowDef" and the
// missing or repeated member.
Result<WindowConfig> read_window_config(const plan::NodeSpec& spec);

WindowProps read_window_props(const plan::NodeSpec& spec);

}  // namespace velmora::nodes::window
