#pragma once
// What a join node reads from its props, and the checks of its right source and join type.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "expr/expr_node.h"
#include "plan/node_spec.h"

namespace velmora::nodes::join {

// One further key pair; an empty name adds no part on that side.
struct CompositeKey {
  std::string left;
  std::string right;
};

struct JoinSettings {
  std::vector<CompositeKey> composite_keys;
  // compositeKeys was given but could not be read: the list is empty, and the node says so.
  bool composite_keys_unreadable = false;
  std::optional<expr::ExprNode> condition;
  std::string join_type = "inner";
  std::string left_key;
  std::string right_key;
  bool case_sensitive = true;
  std::string right_prefix = "r_";  // never empty
  std::string duplicates = "all";
  std::string null_keys = "exclude";
  std::string right_source = "stream";
  std::string materialize_name;
};

// Reads every setting in its order; fails only on a condition that is no expression
// ("invalid custom condition: {}"). Errors carry no node prefix.
Result<JoinSettings> read_join_settings(const plan::NodeSpec& spec);

// The right source, then the join type. Errors carry no node prefix.
Result<void> check_join_settings(const JoinSettings& settings);

}  // namespace velmora::nodes::join
