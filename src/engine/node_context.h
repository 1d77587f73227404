#pragma once
// What one node's task and body receive: identity, settings, the lane's shared registries,
// the termination token, and the node's port ends.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/bridge_ends.h"
#include "monitor/node_stats.h"
#include "engine/port_channel.h"
#include "engine/termination_token.h"
#include "base/json.h"
#include "base/result.h"
#include "monitor/node_events.h"
#include "plan/plan.h"

namespace velmora::db {
class ResourcePool;
}

namespace velmora::engine {

class CompletionRegistry;
class CounterScope;
class DatasetRegistry;
class LaneAbort;
class TxRegistry;

using LaneVariables = plan::LaneVariables;

// The time limit of one attempt: when it passes and the seconds it was set to.
struct NodeDeadline {
  std::chrono::steady_clock::time_point at;
  std::uint64_t seconds = 0;
};

struct NodeContext {
  // run id, lane id, node id, label and the node's last-progress cell.
  monitor::NodeEventSource source;
  json::Json config;
  json::Json settings_json;  // the settings envelope as the plan gives it (props, config, resource)
  LaneVariables variables;
  // Shared registries of the lane session; the services that fill them hook in here.
  std::shared_ptr<db::ResourcePool> resources;
  std::shared_ptr<TxRegistry> transactions;
  std::shared_ptr<DatasetRegistry> datasets;
  std::shared_ptr<LaneAbort> lane_abort;
  TerminationToken termination;
  std::shared_ptr<const CompletionRegistry> completion;
  // The node's named counters. Expression evaluation reaches them through a thread-local
  // hook, so a body installs it around its synchronous evaluation, never across a co_await:
  // `expr::SequenceHookScope hook(ctx.counters.get());`.
  std::shared_ptr<CounterScope> counters;
  std::optional<PortSender> error_handler;  // sender of the lane's error-handler channel
  // Set by the time limit of the attempt. A body whose synchronous work can run long without
  // waiting (a script's loops) tests it there, since the limit can only cancel a wait.
  std::optional<NodeDeadline> deadline;

  std::string node_type;
  InputPorts inputs;
  OutputPorts outputs;
  std::optional<BridgeOutEnd> bridge_out;
  std::optional<BridgeInEnd> bridge_in;

  const std::string& run_id() const { return source.run_id; }
  const std::string& lane_id() const { return source.lane_id; }
  const std::string& node_id() const { return source.node_id; }
  const std::string& label() const { return source.label; }
};

// The context without its ports and bridge ends: what a retried attempt starts from. The
// progress cell and the registries are shared, the error-handler sender is a new one.
NodeContext copy_context_without_ports(const NodeContext& ctx);

// "{kind} {node id}: {message}", published as NodeFailed before it becomes the node's failure.
Error fail_node_published(const NodeContext& ctx, std::string_view kind, std::string_view message);

// A NodeLog for the run's panel, with no row number.
void panel_log(const NodeContext& ctx, std::string_view level, std::string message);

}  // namespace velmora::engine
