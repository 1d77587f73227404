#pragma once
// One session of a lane: set-up and wiring, one task per node, the results loop in start
// order, and the lane's result.
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/bridge_ends.h"
#include "monitor/node_stats.h"
#include "engine/termination_token.h"
#include "engine/tx_registry.h"
#include "plan/plan.h"

namespace velmora::db {
class ResourcePool;
}

namespace velmora::engine {

using SessionNodeStats = std::map<std::string, monitor::NodeStats>;

asio::awaitable<Result<SessionNodeStats>> run_lane_session(std::string run_id, plan::LanePlan lane,
                                                           LaneBridgeEnds bridge_ends,
                                                           TerminationToken token);

// Connections per database resource of a session: the nodes naming each resourceId, one more
// for a resource used by a transaction member, then max(count, 2) + 1.
std::unordered_map<std::string, std::uint32_t> compute_pool_sizes(const std::vector<plan::NodePlan>& nodes);

// What the session knows when every node task has ended; the lane end turns it into the
// session's result.
struct LaneOutcome {
  std::optional<std::string> failure;  // the first failure in start order
  bool deliberate_stop = false;
  bool catch_in_transaction = false;
  SessionNodeStats stats;
};
Result<SessionNodeStats> end_lane_session(LaneOutcome outcome);

// One database pool the session opened, as the lane end closes it: `close` refuses further
// connections and completes when every connection of the pool has been closed.
struct OpenLanePool {
  std::string resource_id;
  std::function<asio::awaitable<void>()> close;
};

// What the lane end works on besides the outcome.
struct LaneEnd {
  std::string run_id;
  std::string lane_id;
  // The lane's transactions (none without a registry) and the lane's abort flag.
  std::shared_ptr<TxRegistry> transactions;
  TxMemberIndex tx_index;
  bool aborted = false;
  // Takes every open pool out of the session's resource pool (empty when unset). Called
  // only after the transactions have ended, which hand their connections back first.
  std::function<asio::awaitable<std::vector<OpenLanePool>>()> take_open_pools;
};

// The last phase of a session: the rollback notice of a failure handled on catch in a
// transaction member, the lane's transactions ended and reported to their members (a failed
// commit fails the session), the pools closed, and the session's result.
asio::awaitable<Result<SessionNodeStats>> finish_lane_session(LaneEnd end, LaneOutcome outcome);

// Closes the pools one after the other, each followed by "[pool] lane: resource '{}' closed".
asio::awaitable<void> close_lane_resources(std::vector<OpenLanePool> pools);

// Takes every pool out of the session's database resource registry, for the lane end.
asio::awaitable<std::vector<OpenLanePool>> take_session_pools(std::shared_ptr<db::ResourcePool> resources);

// "[executor] spawn node={} type={} inputs=[...] outputs=[...]" with the port names
// JSON-quoted.
std::string format_spawn_line(std::string_view node_id, std::string_view kind,
                              const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

}  // namespace velmora::engine
