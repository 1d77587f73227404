/*
 * Creates a row channel and two oneshot signals for each planned bridge, then deals their ends out
 * to the lanes. The ends first gather in a table for the whole run, keyed by bridge id; a pass
 * over the lanes' nodes moves them into the result, where index l belongs to lanes[l]. Ends still
 * in the table are destroyed on return.
 */
#include "engine/bridge_links.h"

#include <map>
#include <string>

namespace velmora::engine {

std::vector<LaneBridgeEnds> build_bridge_links(const std::vector<plan::BridgePlan>& bridges,
                                               const std::vector<plan::LanePlan>& lanes) {
  LaneBridgeEnds run_ends;
  for (const plan::BridgePlan& b : bridges) {
    auto [row_sender, row_receiver] = PortChannel::create(bridge_capacity);
    auto [completion_sender, completion_receiver] = runtime::make_oneshot<runtime::Unit>();
    auto [ack_sender, ack_receiver] = runtime::make_oneshot<runtime::Unit>();
    // For a repeated bridge_id the later link replaces the earlier one in both tables, so the two
    // ends under an id belong together.
    run_ends.outs.insert_or_assign(
        b.bridge_id, BridgeOutEnd{std::move(row_sender), std::move(completion_sender), std::move(ack_receiver)});
    run_ends.ins.insert_or_assign(
        b.bridge_id, BridgeInEnd{std::move(row_receiver), std::move(completion_receiver), std::move(ack_sender)});
  }
  std::vector<LaneBridgeEnds> per_lane(lanes.size());
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    for (const plan::NodePlan& n : lanes[l].nodes) {
      if (!n.config.is_object()) continue;
      auto id = n.config.find("bridge_id");
      if (id == n.config.end() || !id->is_string()) continue;
      const std::string& bridge_id = id->get_ref<const std::string&>();
      if (n.node_type == "bridge_out") {
        if (auto it = run_ends.outs.find(bridge_id); it != run_ends.outs.end()) {
          per_lane[l].outs.emplace(bridge_id, std::move(it->second));
          // Without the erase, a second node naming this bridge would find the entry again and
          // receive moved-from ends.
          run_ends.outs.erase(it);
        }
      } else if (n.node_type == "bridge_in") {
        if (auto it = run_ends.ins.find(bridge_id); it != run_ends.ins.end()) {
          per_lane[l].ins.emplace(bridge_id, std::move(it->second));
          run_ends.ins.erase(it);
        }
      }
    }
  }
  return per_lane;
}

}  // namespace velmora::engine
