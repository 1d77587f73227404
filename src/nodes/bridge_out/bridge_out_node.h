#pragma once
// The sending side of a link between lanes: passes every input row over the link, signals
// completion once the input has ended, optionally waits for the receiving lane to confirm the
// delivery, and reports the transfer.
#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_context.h"
#include "engine/node_dispatch.h"
#include "monitor/node_stats.h"
#include "base/json.h"

namespace velmora::nodes::bridge_out {

struct BridgeOutSettings {
  std::string output_mode = "none";        // "passthrough", "signal", anything else: nothing
  std::string sync_mode = "fire_and_forget";  // "wait_for_ack" waits for the acknowledgement
  std::string channel_name;                // the node id unless set
};

// Read from the spec's props; a setting counts only as a non-empty JSON string (untrimmed).
BridgeOutSettings read_bridge_out_settings(const json::Json& spec, const std::string& node_id);

asio::awaitable<Result<monitor::NodeStats>> run_bridge_out(engine::NodeContext ctx, engine::NodePorts ports);

// The definition record of the kind in the kinds list.
engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::bridge_out
