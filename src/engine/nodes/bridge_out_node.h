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
#include "engine/node_stats.h"
#include "formats/json.h"

namespace velmora::engine {

struct BridgeOutSettings {
  std::string output_mode = "none";        // "passthrough", "signal", anything else: nothing
  std::string sync_mode = "fire_and_forget";  // "wait_for_ack" waits for the acknowledgement
  std::string channel_name;                // the node id unless set
};

// Read from the spec's props; a setting counts only as a non-empty JSON string (untrimmed).
BridgeOutSettings read_bridge_out_settings(const json::Json& spec, const std::string& node_id);

asio::awaitable<Result<NodeStats>> run_bridge_out(NodeContext ctx, NodePorts ports);

// Both bridge bodies report progress every 500 rows in, with rows in per second since the
// start.
inline constexpr std::uint64_t kBridgeProgressEvery = 500;
void report_bridge_progress(const monitor::NodeEventSource& source, std::uint64_t rows_in, std::uint64_t rows_out,
                            std::chrono::steady_clock::time_point start);

}  // namespace velmora::engine
