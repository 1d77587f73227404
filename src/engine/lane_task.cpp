#include "engine/lane_task.h"

#include "engine/directory_listening.h"
#include "engine/ftp_polling.h"

namespace velmora::engine {
namespace {

const json::Json* props_of(const json::Json& spec) {
  if (!spec.is_object()) return nullptr;
  auto it = spec.find("props");
  return it != spec.end() && it->is_object() ? &*it : nullptr;
}

bool prop_is_text(const json::Json& props, const char* key, std::string_view expected) {
  auto it = props.find(key);
  return it != props.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

std::optional<ListeningNode> find_listening_node(const std::vector<plan::NodePlan>& nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].node_type != "dir_watcher") continue;
    const json::Json* props = props_of(nodes[i].spec);
    if (props && prop_is_text(*props, "mode", "watch") && prop_is_text(*props, "submode", "continuo")) {
      return ListeningNode{i, ListeningMode::directory};
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].node_type != "source_ftp") continue;
    const json::Json* props = props_of(nodes[i].spec);
    if (props && prop_is_text(*props, "fetchMode", "continuous") && !prop_is_text(*props, "outputMode", "list_files")) {
      return ListeningNode{i, ListeningMode::ftp};
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<SessionNodeStats>> run_lane_task(plan::LanePlan lane, std::string run_id,
                                                        TerminationToken token, LaneBridgeEnds bridge_ends) {
  if (std::optional<ListeningNode> found = find_listening_node(lane.nodes)) {
    // Sessions of a listening lane run without the lane's bridge ends; released now, their
    // partners in other lanes end with their own errors instead of waiting for this lane.
    bridge_ends = LaneBridgeEnds{};
    ListeningLane listening{std::move(lane), std::move(run_id), std::move(token), found->index};
    if (found->mode == ListeningMode::directory) co_return co_await run_directory_listening(std::move(listening));
    co_return co_await run_ftp_polling(std::move(listening));
  }
  co_return co_await run_lane_session(std::move(run_id), std::move(lane), std::move(bridge_ends), std::move(token));
}

}  // namespace velmora::engine
