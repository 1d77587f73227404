/*
 * Reads the two bridge_in settings leniently: a missing or mistyped value keeps its default.
 */
#include "nodes/bridge_in/bridge_in_settings.h"

namespace velmora::nodes::bridge_in {

BridgeInSettings read_bridge_in_settings(const json::Json& config) {
  BridgeInSettings s;
  if (!config.is_object()) return s;
  if (auto it = config.find("all_at_once"); it != config.end() && it->is_boolean()) s.all_at_once = it->get<bool>();
  if (auto it = config.find("timeout_sec"); it != config.end()) {
    // A 30 stored as unsigned is taken here and a 30 stored as signed below; -1 and 2.5 match
    // neither and leave 0.
    if (it->is_number_unsigned()) {
      s.timeout_sec = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      s.timeout_sec = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  return s;
}

}  // namespace velmora::nodes::bridge_in
