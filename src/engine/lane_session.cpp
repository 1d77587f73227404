/*
 * Runs one session of a lane from plan to result. It wires the edges into channels, spawns a task
 * per node with its ports and the shared registries, then joins the tasks and folds their results
 * into one LaneOutcome. finish_lane_session ends the transactions, closes the database connections
 * and turns the outcome into statistics or an error. Channel ends are owned by whoever uses them:
 * a leftover sender would keep its reader waiting, so each table is emptied once its ends are
 * handed out.
 */
#include "engine/lane_session.h"

#include <deque>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/text.h"
#include "db/resource_pool.h"
#include "engine/completion_registry.h"
#include "engine/counter_registry.h"
#include "engine/dataset_registry.h"
#include "engine/lane_abort.h"
#include "engine/node_context.h"
#include "engine/node_task.h"
#include "runtime/serial_executor.h"
#include "runtime/task.h"
#include "engine/fan_out.h"
#include "monitor/event_bus.h"
#include "plan/node_spec.h"

namespace velmora::engine {
namespace {

using PortKey = std::pair<std::string, std::string>;  // (node id, port name)

// The standard library has no hash for pairs. Multiplying one half by 31 makes the order count, so
// ("a", "b") and ("b", "a") normally differ.
struct PortKeyHash {
  std::size_t operator()(const PortKey& k) const noexcept {
    return std::hash<std::string>{}(k.first) * 31 + std::hash<std::string>{}(k.second);
  }
};

// A config that is no object, or whose bridge_id is missing or not a string, counts as having no
// bridge instead of raising an error.
std::optional<std::string> config_bridge_id(const json::Json& config) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("bridge_id");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The names "in" and "catch" give ["in", "catch"]; an empty list gives [].
std::string json_quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    json::write_string(names[i], out);
  }
  out += "]";
  return out;
}

template <class Map>
std::vector<std::string> port_names(const Map& ports) {
  std::vector<std::string> names;
  for (const auto& [name, end] : ports) names.push_back(name);
  return names;
}

void publish_node_failed(const std::string& run_id, const std::string& lane_id, const std::string& node_id,
                         std::string error) {
  monitor::publish_event(monitor::NodeFailed{run_id, lane_id, node_id, std::move(error)});
}

void publish_panel_warning(const std::string& run_id, const std::string& lane_id, const std::string& node_id,
                           std::string message) {
  monitor::publish_event(monitor::NodeLog{run_id, lane_id, node_id, node_id, "warn", 0, std::move(message), "panel"});
}

// The first duplicated node id in plan order, if any.
std::optional<std::string> find_duplicate_node_id(const std::vector<plan::NodePlan>& nodes) {
  std::unordered_set<std::string> seen;
  for (const plan::NodePlan& n : nodes) {
    // insert reports false for an id seen before, so the ids a, b, b, a give b, whose repetition
    // comes first.
    if (!seen.insert(n.node_id).second) return n.node_id;
  }
  return std::nullopt;
}

// Nodes reachable along edges from the error handler.
NodeIdSet downstream_of(const std::vector<plan::EdgePlan>& edges, const std::string& from) {
  EdgeList refs;
  for (const plan::EdgePlan& e : edges) refs.push_back({e.source_node, e.source_handle, e.target_node});
  return collect_downstream_nodes(refs, from);
}

struct SpawnedNode {
  std::string node_id;
  runtime::JoinHandle<NodeTaskResult> handle;
};

}  // namespace

// Counts the nodes per resource, adds one if any of them is in a transaction, raises the count to
// at least 2 and adds one more. Two nodes on a resource, one of them transactional, give 2 + 1 = 3
// and then 4; a single plain node gives 1, raised to 2, then 3. Nodes without a resourceId are
// left out.
std::unordered_map<std::string, std::uint32_t> compute_pool_sizes(const std::vector<plan::NodePlan>& nodes) {
  std::unordered_map<std::string, std::uint32_t> sizes;
  std::unordered_set<std::string> transactional;
  for (const plan::NodePlan& n : nodes) {
    const std::string* resource = plan::envelope_prop_text(n.spec, "resourceId");
    if (!resource || resource->empty()) continue;
    ++sizes[*resource];
    const std::string* tx = plan::envelope_prop_text(n.spec, "transactionId");
    if (tx && !tx->empty()) transactional.insert(*resource);
  }
  // The set holds a resource once, so several transactional nodes on it still add a single
  // connection.
  for (const std::string& resource : transactional) ++sizes[resource];
  for (auto& [resource, count] : sizes) count = std::max<std::uint32_t>(count, 2) + 1;
  return sizes;
}

std::string format_spawn_line(std::string_view node_id, std::string_view kind,
                              const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  return fmt::format("[executor] spawn node={} type={} inputs={} outputs={}", node_id, kind,
                     json_quoted_list(inputs), json_quoted_list(outputs));
}

// A deliberate stop counts as success even though a failure text is set; the statistics gathered
// so far are returned and the text is dropped.
Result<SessionNodeStats> end_lane_session(LaneOutcome outcome) {
  if (outcome.deliberate_stop || !outcome.failure) return std::move(outcome.stats);
  return make_error(std::move(*outcome.failure));
}

// Nothing is closed here: each connection moves into its pool's close function, which owns it
// until close_lane_resources calls it.
asio::awaitable<std::vector<OpenLanePool>> take_session_pools(std::shared_ptr<db::ResourcePool> resources) {
  auto taking = db::take_lane_connections(resources);
  std::vector<std::pair<std::string, db::DbConnection>> taken = co_await std::move(taking);
  std::vector<OpenLanePool> pools;
  for (auto& [id, conn] : taken)
    pools.push_back(OpenLanePool{id, [conn = std::move(conn)] { return db::close_db_connection(conn); }});
  co_return pools;
}

// Closes the pools one after another, waiting for each before starting the next; an entry without
// a close function is only logged.
asio::awaitable<void> close_lane_resources(std::vector<OpenLanePool> pools) {
  for (OpenLanePool& pool : pools) {
    if (pool.close) co_await pool.close();
    diag::stderr_line(fmt::format("[pool] lane: resource '{}' closed", pool.resource_id));
  }
}

// Turns the outcome into the session's result. The order is fixed: transactions are committed or
// rolled back, then the open pools are taken and closed, and only then is the result built,
// because a failed commit can still turn a success into an error.
asio::awaitable<Result<SessionNodeStats>> finish_lane_session(LaneEnd end, LaneOutcome outcome) {
  if (outcome.catch_in_transaction && !outcome.failure) {
    diag::stderr_line(fmt::format(
        "[executor] lane {}: error handled on catch in a transaction member → group rolled back", end.lane_id));
  }
  // The transactions end before any pool closes: their connections go back to the pools first.
  if (end.transactions) {
    LaneEndState state;
    state.aborted = end.aborted;
    // A deliberate stop is passed on as aborted but not as failed, although its outcome carries a
    // failure text.
    state.failed = outcome.failure.has_value() && !outcome.deliberate_stop;
    auto finishing = finish_lane_transactions(end.transactions, state);
    std::vector<TxOutcome> outcomes = co_await std::move(finishing);
    std::optional<std::string> commit_failure = report_tx_outcomes(outcomes, end.tx_index, end.run_id, end.lane_id);
    // A node failure found earlier keeps its place as the lane's error; the commit failure is used
    // only when there is none.
    if (commit_failure && !outcome.failure) {
      outcome.failure = std::move(commit_failure);
      outcome.deliberate_stop = false;
    }
  }
  std::vector<OpenLanePool> pools;
  if (end.take_open_pools) pools = co_await end.take_open_pools();
  co_await close_lane_resources(std::move(pools));
  co_return end_lane_session(std::move(outcome));
}

// The arguments are taken by value so that they live in the coroutine's frame for the whole
// session. The work goes in phases: wire the channels, spawn the nodes, release unused ends, join
// the tasks, judge an abort, finish. A failing node does not end the join loop, so the later tasks
// are still awaited and reported.
asio::awaitable<Result<SessionNodeStats>> run_lane_session(std::string run_id, plan::LanePlan lane,
                                                           LaneBridgeEnds bridge_ends,
                                                           TerminationToken token) {
  const std::string lane_id = lane.lane_id;
  // Refers into lane, so lane must not be moved from while the session runs.
  const LaneVariables& variables = lane.variables;
  TxSetup tx = build_tx_registry(run_id, lane.transactions, lane.nodes);
  // Carried over from the lane's earlier sessions in this run, "session" counters reset.
  std::shared_ptr<CounterRegistry> counters =
      CounterRegistryStore::global().registry_for_session(run_id, lane_id, lane.counters, variables);
  // Kept for the session's database pool.
  const std::unordered_map<std::string, std::uint32_t> pool_sizes = compute_pool_sizes(lane.nodes);
  (void)pool_sizes;
  std::shared_ptr<DatasetRegistry> datasets = build_dataset_registry(lane.datasets);
  // One registry of database resources per session, shared by its nodes, closed at its end.
  auto resources = std::make_shared<db::ResourcePool>();

  if (lane.nodes.empty()) co_return SessionNodeStats{};
  // Two nodes with one id would share one set of ports and one result: refuse the lane.
  if (auto dup = find_duplicate_node_id(lane.nodes)) {
    co_return make_error(fmt::format("lane {}: node id '{}' is used by more than one node", lane_id, *dup));
  }

  // The session's nodes and fan-outs take turns on one serial executor, which the thread making
  // the lane's rows can run: a lane's rows mostly stay on one core. Work that runs apart
  // (blocking jobs, parse pools, writers) still runs on other threads.
  const asio::any_io_executor lane_executor = runtime::make_serial_executor(runtime::Runtime::current().executor());

  // Input side: one channel per (target node, port), shared by every edge into it.
  std::unordered_map<std::string, InputPorts> input_table;
  std::unordered_map<PortKey, PortSender, PortKeyHash> channel_senders;
  for (const plan::EdgePlan& e : lane.edges) {
    PortKey key{e.target_node, e.target_handle};
    // With edges A→C.in and B→C.in, the second finds the key and adds no channel; both sources
    // will send into the first one.
    if (channel_senders.count(key)) continue;
    auto [sender, receiver] = PortChannel::create(port_capacity);
    input_table[e.target_node].emplace(e.target_handle, std::move(receiver));
    channel_senders.emplace(std::move(key), std::move(sender));
  }
  // Output side: one sender per edge, so a channel ends exactly when its edges' senders do.
  std::vector<std::pair<PortKey, std::vector<PortSender>>> edge_senders;
  // Maps a source port to its position in edge_senders, so the edges of one port are gathered in a
  // single entry wherever they stand in the plan.
  std::unordered_map<PortKey, std::size_t, PortKeyHash> edge_sender_index;
  for (const plan::EdgePlan& e : lane.edges) {
    PortKey source{e.source_node, e.source_handle};
    auto [it, fresh] = edge_sender_index.emplace(source, edge_senders.size());
    if (fresh) edge_senders.emplace_back(source, std::vector<PortSender>{});
    edge_senders[it->second].second.push_back(channel_senders.at({e.target_node, e.target_handle}));
  }
  // Drops the original senders, leaving just the copies made per edge. If they stayed, no input
  // channel would end while this coroutine lives, and nodes reading to the end of input would
  // hang.
  channel_senders.clear();
  std::unordered_map<std::string, OutputPorts> output_table;
  for (auto& [source, senders] : edge_senders) {
    // A port with one edge sends straight into the target's channel. With three edges it gets a
    // channel of its own, and a forwarding task copies its rows to the three targets.
    if (senders.size() == 1) {
      output_table[source.first].emplace(source.second, std::move(senders.front()));
      continue;
    }
    auto [fan_sender, fan_receiver] = PortChannel::create(port_capacity);
    runtime::spawn_on_strand(lane_executor, forward_rows<plan::Row>(std::move(fan_receiver), std::move(senders)));
    output_table[source.first].emplace(source.second, std::move(fan_sender));
  }
  edge_senders.clear();

  // The lane's error handler and the nodes it feeds, which send it nothing.
  std::optional<std::string> handler_id;
  // If the plan has several error handlers, the first in plan order is used and the others run as
  // ordinary nodes.
  for (const plan::NodePlan& n : lane.nodes) {
    if (n.node_type == "error_handler") {
      handler_id = n.node_id;
      break;
    }
  }
  // Nodes fed by the handler get no sender to it. Such a sender would hold the catch port open
  // while its owner waits for the handler's output, so the two could wait for each other without
  // end.
  NodeIdSet handler_downstream;
  if (handler_id) handler_downstream = downstream_of(lane.edges, *handler_id);

  auto lane_abort = std::make_shared<LaneAbort>();
  EdgeList edge_refs;
  std::vector<std::string> node_ids;
  for (const plan::EdgePlan& e : lane.edges) edge_refs.push_back({e.source_node, e.source_handle, e.target_node});
  for (const plan::NodePlan& n : lane.nodes) node_ids.push_back(n.node_id);
  std::shared_ptr<const CompletionRegistry> completion =
      create_completion_watches(std::move(edge_refs), node_ids, handler_id.value_or(""));
  std::optional<PortSender> handler_sender;
  std::optional<PortReceiver> handler_receiver;
  if (handler_id) {
    auto [s, r] = PortChannel::create(port_capacity);
    handler_sender = std::move(s);
    handler_receiver = std::move(r);
  }

  // Spawn phase, in plan order.
  std::vector<SpawnedNode> spawned;
  for (const plan::NodePlan& plan_node : lane.nodes) {
    const std::string& id = plan_node.node_id;
    bool is_handler = handler_id && id == *handler_id;
    bool gets_handler_sender = handler_id && !is_handler && !handler_downstream.count(id);

    NodeContext ctx;
    ctx.source.run_id = run_id;
    ctx.source.lane_id = lane_id;
    ctx.source.node_id = id;
    ctx.source.label = plan_node.label;
    ctx.config = plan_node.config;
    ctx.settings_json = plan_node.spec;
    ctx.variables = variables;
    ctx.datasets = datasets;
    ctx.resources = resources;
    ctx.transactions = tx.registry;
    ctx.lane_abort = lane_abort;
    ctx.termination = token;
    ctx.completion = completion;
    ctx.counters = counters->scope_for(id);
    // A copy for this node, released with its context; the catch port ends when the last such copy
    // is gone.
    if (gets_handler_sender) ctx.error_handler = *handler_sender;
    ctx.node_type = plan_node.node_type;
    if (auto in = input_table.find(id); in != input_table.end()) {
      ctx.inputs = std::move(in->second);
      input_table.erase(in);
    }
    if (auto out = output_table.find(id); out != output_table.end()) {
      ctx.outputs = std::move(out->second);
      output_table.erase(out);
    }
    // Replaces an input named "catch" that an edge may have created for the handler.
    if (is_handler) ctx.inputs.insert_or_assign("catch", std::move(*handler_receiver));
    // Matches the node to the ends of the bridge it names. An end is erased when taken, so if two
    // nodes name the same bridge, the first in plan order gets it.
    if (auto bridge_id = config_bridge_id(plan_node.config)) {
      if (auto o = bridge_ends.outs.find(*bridge_id); o != bridge_ends.outs.end()) {
        ctx.bridge_out.emplace(std::move(o->second));
        bridge_ends.outs.erase(o);
      }
      if (auto i = bridge_ends.ins.find(*bridge_id); i != bridge_ends.ins.end()) {
        ctx.bridge_in.emplace(std::move(i->second));
        bridge_ends.ins.erase(i);
      }
    }
    // Has to run before the context is moved into the task, since the port names are read from it.
    diag::stderr_line(format_spawn_line(id, plan_node.node_type, port_names(ctx.inputs), port_names(ctx.outputs)));
    NodeTaskInput task{std::move(ctx), read_node_run_options(plan_node.config, plan_node.spec)};
    if (task.options.critical) {
      diag::stderr_line(fmt::format("[executor] node {}: critical=ON (an error here stops the lane)", id));
    }
    // Copied before the task is moved into its coroutine. Both share the flag, which lets an abort
    // tell a node that has ended from one still running.
    std::shared_ptr<const std::atomic<bool>> finished = task.finished;
    runtime::JoinHandle<NodeTaskResult> handle = runtime::spawn_on_strand(lane_executor, run_node_with_retry(std::move(task)));
    if (gets_handler_sender) {
      // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
      AbortableTask abortable{handle.abort_handle(), finished};
      co_await lane_abort->register_task(id, std::move(abortable));
    }
    spawned.push_back(SpawnedNode{id, std::move(handle)});
  }
  // The session's own sender must go once the nodes have their copies, or the handler's catch port
  // would stay open and the join below would wait for the handler without end.
  handler_sender.reset();

  // Edges that name nodes missing from the lane left channel ends nobody holds; dropping
  // them lets their partners see the end of input or a closed port instead of waiting.
  for (auto& [node, ports] : input_table) {
    for (const auto& [port, receiver] : ports) {
      diag::stderr_line(fmt::format("[executor] lane {}: no node '{}' in the lane reads its input port '{}'; the edge is ignored",
                                    lane_id, node, port));
    }
  }
  for (auto& [node, ports] : output_table) {
    for (const auto& [port, sender] : ports) {
      diag::stderr_line(fmt::format("[executor] lane {}: no node '{}' in the lane sends on its output port '{}'; the edge is ignored",
                                    lane_id, node, port));
    }
  }
  input_table.clear();
  output_table.clear();
  // Bridge ends no node of the lane took: released before the session waits for anything, so
  // the partner node in the other lane sees the link end instead of waiting for this lane.
  bridge_ends = LaneBridgeEnds{};

  // Results, in start order.
  LaneOutcome outcome;
  // Joins in plan order, not in order of finishing: a node that ends early is reported once those
  // before it have ended. The lane's error is therefore the first failure in plan order; if nodes
  // 2 and 4 fail, node 2's text is kept even when node 4 failed sooner.
  for (SpawnedNode& node : spawned) {
    const std::string& id = node.node_id;
    runtime::TaskResult<NodeTaskResult> ended = co_await node.handle.join();
    // A cancelled node sets no failure and gets no statistics. The abort that cut it off is judged
    // once, after the loop.
    if (ended.is_cancelled()) {
      std::string reason = co_await lane_abort->reason();
      if (reason.empty()) reason = "lane interruption";
      diag::stderr_line(fmt::format("[executor] node {} interrupted ({})", id, reason));
      monitor::publish_event(monitor::NodeInterrupted{run_id, lane_id, id, reason});
      continue;
    }
    if (ended.is_panic()) {
      const std::string& description = ended.description();
      diag::stderr_line(fmt::format("[executor] panic in node {}: {}", id, description));
      publish_node_failed(run_id, lane_id, id, fmt::format("panic: {}", description));
      if (!outcome.failure) outcome.failure = fmt::format("Panic in node {}: {}", id, description);
      continue;
    }
    NodeTaskResult& r = ended.value();
    if (r.result) {
      diag::stderr_line(fmt::format("[executor] node {} completed ok", id));
      outcome.stats.insert_or_assign(id, std::move(r.result.value()));
      continue;
    }
    const std::string& message = r.result.error();
    // An error handled on the catch port leaves the lane's failure unset, and the node's
    // statistics carry the message. For a transaction member the flag is also set, and
    // finish_lane_session logs the group's rollback from it.
    if (r.handled_on_catch) {
      diag::stderr_line(fmt::format("[executor] node {} failed, error handled on catch: {}", id, message));
      publish_node_failed(run_id, lane_id, id, message);
      publish_panel_warning(run_id, lane_id, id,
                            fmt::format("{}: error handled on the catch port — the lane continues", id));
      if (tx.member_nodes.count(id)) outcome.catch_in_transaction = true;
      monitor::NodeStats stats;
      stats.error = message;
      outcome.stats.insert_or_assign(id, std::move(stats));
      continue;
    }
    diag::stderr_line(fmt::format("[executor] node {} failed: {}", id, message));
    publish_node_failed(run_id, lane_id, id, message);
    if (!outcome.failure) outcome.failure = fmt::format("Node {} failed: {}", id, message);
  }

  if (co_await lane_abort->is_aborted()) {
    std::vector<std::string> interrupted = co_await lane_abort->interrupted();
    // Warns about nodes with statistics whose rows went to an interrupted node, as part of those
    // rows may not have been processed. The break keeps it to one warning per node, even when
    // several of its targets were cut.
    std::unordered_set<std::string> cut(interrupted.begin(), interrupted.end());
    for (const auto& [id, stats] : outcome.stats) {
      for (const plan::EdgePlan& e : lane.edges) {
        if (e.source_node == id && cut.count(e.target_node)) {
          publish_panel_warning(
              run_id, lane_id, id,
              fmt::format("{}: downstream pipeline interrupted, the {} emitted rows were not fully processed", id,
                          stats.rows_out));
          break;
        }
      }
    }
    // A node's own failure outranks the abort. Otherwise the reason decides: "stop deliberato:
    // done" sets deliberate_stop and the text "Lane interrupted: stop deliberato: done", which
    // end_lane_session then drops in favour of the statistics. Any other reason makes the lane
    // fail, and a blank one gives the bare text.
    if (!outcome.failure) {
      std::string reason = co_await lane_abort->reason();
      outcome.deliberate_stop = reason.starts_with("stop deliberato");
      outcome.failure = text::is_blank(reason) ? std::string("Lane interrupted")
                                               : fmt::format("Lane interrupted: {}", reason);
    }
  }
  LaneEnd end;
  end.run_id = run_id;
  end.lane_id = lane_id;
  end.transactions = tx.registry;
  end.tx_index = std::move(tx.index);
  end.aborted = co_await lane_abort->is_aborted();
  // The closure holds its own share of the resources and is called after the transactions have
  // ended, so connections they give back are still there to be taken.
  end.take_open_pools = [resources] { return take_session_pools(resources); };
  co_return co_await finish_lane_session(std::move(end), std::move(outcome));
}

}  // namespace velmora::engine
