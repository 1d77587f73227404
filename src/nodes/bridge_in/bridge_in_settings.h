#pragma once
// What the receiving side of a link between lanes reads from its settings: whether it holds
// the rows until the sending node completed, and how long it waits for the first row.
#include <cstdint>

#include "base/json.h"

namespace velmora::nodes::bridge_in {

struct BridgeInSettings {
  bool all_at_once = false;       // only the JSON value true
  std::uint64_t timeout_sec = 0;  // wait for the first row; 0: no limit
};

// From the node's plan config (not the props), where the link's bridge_id lives too; a
// `timeout_sec` counts only as a non-negative JSON integer. Never refuses.
BridgeInSettings read_bridge_in_settings(const json::Json& config);

}  // namespace velmora::nodes::bridge_in
