/*
 * Reads the three bridge_out text settings over their defaults, so an absent or empty one changes
 * nothing.
 */
#include "nodes/bridge_out/bridge_out_settings.h"

#include "plan/node_spec.h"

namespace velmora::nodes::bridge_out {
namespace {

void take_text(const json::Json& settings_json, std::string_view name, std::string& out) {
  const std::string* text = plan::envelope_prop_text(settings_json, name);
  if (text && !text->empty()) out = *text;
}

}  // namespace

BridgeOutSettings read_bridge_out_settings(const json::Json& settings_json, std::string_view node_id) {
  BridgeOutSettings s;
  // Set first, so that take_text replaces the node id only when a channel name is given.
  s.channel_name = node_id;
  take_text(settings_json, "outputMode", s.output_mode);
  take_text(settings_json, "syncMode", s.sync_mode);
  take_text(settings_json, "channelName", s.channel_name);
  return s;
}

}  // namespace velmora::nodes::bridge_out
