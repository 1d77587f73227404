#pragma once
// What the sending side of a link between lanes reads from its settings: what reaches its
// own output, whether it waits for the receiving lane's confirmation, and the channel name
// its reports show.
#include <string>
#include <string_view>

#include "base/json.h"

namespace velmora::nodes::bridge_out {

struct BridgeOutSettings {
  std::string output_mode = "none";           // "passthrough", "signal", anything else: nothing
  std::string sync_mode = "fire_and_forget";  // "wait_for_ack" waits for the acknowledgement
  std::string channel_name;                   // the node id unless set
};

// From the envelope's props; a setting counts only as a non-empty JSON string, taken as it
// stands (not trimmed). Never refuses, and keeps no record of the props it read: the node
// makes no unused-props report.
BridgeOutSettings read_bridge_out_settings(const json::Json& settings_json, std::string_view node_id);

}  // namespace velmora::nodes::bridge_out
