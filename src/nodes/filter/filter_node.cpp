#include "nodes/filter/filter_node.h"

#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/diagnostics.h"
#include "engine/node_kit.h"
#include "expr/sequence_hook.h"
#include "nodes/filter/filter_conditions.h"
#include "plan/name_map.h"
#include "plan/node_spec.h"
#include "runtime/race.h"

namespace velmora::nodes::filter {

using namespace engine;
namespace {

constexpr std::uint64_t kProgressEveryRows = 500;
// Rows held for the outputs before they are sent, whatever the input does: the lane's batch,
// since every batch handed over may wake the receiving task.
constexpr std::size_t kFlushAtRows = kRowBatch;
constexpr std::size_t kNoPort = std::numeric_limits<std::size_t>::max();
constexpr std::string_view kRejectPort = "reject";

// One connected output port; branches with the same id share it.
struct Port {
  PortSender sender;
  std::unique_ptr<RowBatchWriter> writer;
  std::uint64_t branch_rows_held = 0;  // of the rows held, those routed to a branch (not reject)
  bool closed = false;
};

struct FilterRun {
  NodeContext ctx;
  FilterPlan plan;
  PreparedFilter prepared;
  bool has_code = false;  // some condition is an expression
  expr::Variables variables;
  bool ordered = false;
  std::vector<Port> ports;
  std::vector<std::size_t> branch_port;  // per condition; kNoPort when not connected
  std::size_t reject_port = kNoPort;
  std::vector<std::size_t> count_slot;   // per condition: its id's match count
  std::vector<std::uint64_t> match_counts;
  std::vector<RowBatch> held;            // ordered mode: per branch
  std::size_t rows_held = 0;
  monitor::NodeStats stats;
  NodeClock::time_point start;
  std::string failure;  // of the condition that failed the node

  // A row that goes nowhere stays where it is: the reader gives its storage back to the pool
  // that producers refill, where dropping it here would free it and make them allocate anew.
  void hold(std::size_t port, plan::Row& row, bool branch) {
    if (port == kNoPort) return;  // a branch without an edge loses its rows
    Port& p = ports[port];
    if (p.closed || !p.writer->push(std::move(row))) return;
    ++rows_held;
    if (branch) ++p.branch_rows_held;
  }

  // Routes one row; false when a condition fails the node, with its error in `failure`.
  bool route(plan::Row& row) {
    // Only expressions call the counters: visual and template conditions route without the hook.
    std::optional<expr::SequenceHookScope> hook;
    if (has_code) hook.emplace(ctx.counters.get());
    for (std::size_t i = 0; i < prepared.conditions.size(); ++i) {
      const std::string* null_field = nullptr;
      const ConditionVerdict verdict = filter_condition_verdict(prepared, i, row, variables, null_field);
      if (verdict == ConditionVerdict::null_error) {
        failure = fmt::format("condition '{}': {}", plan.conditions[i].label, null_field_error(*null_field));
        return false;
      }
      if (verdict == ConditionVerdict::no) continue;
      ++match_counts[count_slot[i]];
      if (ordered && i > 0) {
        if (branch_port[i] != kNoPort) held[i].push_back(std::move(row));
      } else {
        hold(branch_port[i], row, true);
      }
      return true;
    }
    ++stats.rows_rejected;
    hold(reject_port, row, false);
    return true;
  }
};

asio::awaitable<void> flush_filter_outputs(FilterRun* run) {
  for (Port& p : run->ports) {
    if (p.closed || p.writer->held() == 0) continue;
    const std::uint64_t branch_rows = std::exchange(p.branch_rows_held, 0);
    // A closed downstream drops the batch uncounted; routing goes on.
    if (co_await p.writer->flush()) run->stats.rows_out += branch_rows;
  }
  run->rows_held = 0;
}

// Drops the port's sender so that its downstream sees the end of its input.
void close_port(FilterRun* run, std::size_t port) {
  if (port == kNoPort) return;
  Port& p = run->ports[port];
  if (p.closed) return;
  p.closed = true;
  p.writer.reset();
  p.sender.release();
}

std::size_t held_row_count(const FilterRun& run, std::size_t from) {
  std::size_t n = 0;
  for (std::size_t k = from; k < run.held.size(); ++k) n += run.held[k].size();
  return n;
}

// The release sequence of ordered mode. An error fails the node.
asio::awaitable<Result<void>> release_branches(FilterRun* run, std::vector<NodeIdSet> awaitable) {
  const std::string& id = run->ctx.node_id();
  const auto& conditions = run->plan.conditions;
  close_port(run, run->branch_port[0]);
  for (std::size_t k = 1; k < conditions.size(); ++k) {
    const std::size_t p = k - 1;
    if (!awaitable[p].empty()) {
      diag::stderr_line(fmt::format("[filter {}] ordered: waiting for branch '{}' ({} downstream node(s))", id,
                                    conditions[p].label, awaitable[p].size()));
      auto completed = await_nodes_completion(run->ctx.completion, awaitable[p]);
      auto cancelled = run->ctx.termination.cancelled();
      auto first = co_await runtime::race(std::move(completed), std::move(cancelled));
      if (first.index() == 1) {
        // The rows held back are not emitted: said on the panel too, so the loss is seen.
        const std::size_t dropped = held_row_count(*run, k);
        diag::stderr_line(fmt::format("[filter {}] ordered: run cancelled, later branches not emitted", id));
        monitor::emit_node_log(run->ctx.source, run->ctx.label(), "warn", 0,
                               fmt::format("ordered: run cancelled, {} held row(s) of later branches were not emitted",
                                           dropped),
                               "panel");
        for (RowBatch& rows : run->held) RowBatch().swap(rows);
        co_return Result<void>();
      }
      const std::vector<std::string>& failed = std::get<0>(first);
      if (!failed.empty()) {
        co_return make_error(fmt::format(
            "filter {}: the downstream of branch '{}' did not complete successfully ({}); branch '{}' and the "
            "following ones were not emitted",
            id, conditions[p].label, fmt::join(failed, ", "), conditions[k].label));
      }
    }
    const std::size_t port = run->branch_port[k];
    if (port == kNoPort || run->ports[port].closed) continue;
    RowBatch rows = std::move(run->held[k]);
    diag::stderr_line(
        fmt::format("[filter {}] ordered: releasing branch '{}' ({} rows)", id, conditions[k].label, rows.size()));
    const std::size_t n = rows.size();
    auto send = send_batch(std::move(rows), run->ports[port].sender);
    if (co_await std::move(send) == SendStatus::sent) run->stats.rows_out += n;
    close_port(run, port);
  }
  co_return Result<void>();
}

}  // namespace

std::vector<NodeIdSet> plan_ordered_branches(const EdgeList& edges, const std::string& node_id,
                                             const std::vector<FilterCondition>& conditions) {
  const std::size_t n = conditions.size();
  std::vector<NodeIdSet> downstream(n);
  for (std::size_t i = 0; i < n; ++i) downstream[i] = collect_downstream_of_port(edges, node_id, conditions[i].id);
  const NodeIdSet reject = collect_downstream_of_port(edges, node_id, kRejectPort);
  std::vector<NodeIdSet> awaitable(n);
  for (std::size_t i = 0; i < n; ++i) {
    NodeIdSet later = reject;
    for (std::size_t j = i + 1; j < n; ++j) later.insert(downstream[j].begin(), downstream[j].end());
    std::vector<std::string> shared;
    for (const std::string& node : downstream[i]) {
      if (later.count(node)) {
        shared.push_back(node);
      } else {
        awaitable[i].insert(node);
      }
    }
    // A node that a later branch or reject also feeds completes only after them.
    if (i + 1 < n && !shared.empty()) {
      diag::stderr_line(fmt::format(
          "[filter {}] ordered: branch '{}' shares downstream node(s) {} with a later branch or reject — those "
          "cannot be awaited",
          node_id, conditions[i].label, fmt::join(shared, ", ")));
    }
  }
  return awaitable;
}

asio::awaitable<Result<monitor::NodeStats>> run_filter(NodeContext ctx, NodePorts ports) {
  const std::string node_id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("filter {}: {}", node_id, spec.error()));
  // The node reads no props: every prop given is reported unused.
  plan::report_unused_props(*spec, "filter", node_id);
  auto read = read_filter_settings(*spec);
  if (!read) co_return make_error(fmt::format("filter {}: invalid config: {}", node_id, read.error()));
  auto prepared = prepare_filter_conditions(*read);
  if (!prepared) co_return make_error(fmt::format("filter {}: {}", node_id, prepared.error()));

  auto run = std::make_unique<FilterRun>();
  run->ctx = std::move(ctx);
  run->plan = std::move(*read);
  run->prepared = std::move(*prepared);
  for (const PreparedCondition& c : run->prepared.conditions) {
    run->has_code = run->has_code || c.mode == PreparedCondition::Mode::code;
  }
  run->start = NodeClock::now();
  run->variables = std::move(run->ctx.variables);
  const auto& conditions = run->plan.conditions;

  std::vector<NodeIdSet> awaitable;
  const std::string& mode = run->plan.exec_mode;
  if (mode == "ordered_wait" && conditions.size() >= 2) {
    run->ordered = true;
    const EdgeList no_edges;
    awaitable = plan_ordered_branches(run->ctx.completion ? run->ctx.completion->edges() : no_edges, node_id,
                                      conditions);
  } else if (mode == "sequential") {
    diag::stderr_line(fmt::format("[filter {}] exec mode 'sequential' = parallel (streaming)", node_id));
  }

  // Ports by name: conditions with the same id share one port and one match count.
  plan::NameMap<std::size_t> port_of;
  auto port_named = [&](const std::string& name) {
    if (auto it = port_of.find(name); it != port_of.end()) return it->second;
    std::size_t index = kNoPort;
    if (auto it = ports.outputs.find(name); it != ports.outputs.end()) {
      index = run->ports.size();
      run->ports.push_back(Port{std::move(it->second), nullptr, 0, false});
      ports.outputs.erase(it);
    }
    port_of.emplace(name, index);
    return index;
  };
  plan::NameMap<std::size_t> count_of;
  for (const FilterCondition& c : conditions) {
    run->branch_port.push_back(port_named(c.id));
    auto [it, added] = count_of.try_emplace(c.id, run->match_counts.size());
    if (added) run->match_counts.push_back(0);
    run->count_slot.push_back(it->second);
  }
  run->reject_port = port_named(std::string(kRejectPort));
  // Writers point at their port's sender: made once the list no longer grows.
  for (Port& p : run->ports) p.writer = std::make_unique<RowBatchWriter>(p.sender, kFlushAtRows);
  run->held.resize(conditions.size());

  RowBatchReader input(*ports.main_input);
  for (;;) {
    // Rows leave in groups while the input is busy and at once when it is idle.
    if (run->rows_held > 0 && (run->rows_held >= kFlushAtRows || input.port().queued() == 0)) {
      co_await flush_filter_outputs(run.get());
    }
    if (!co_await input.next()) break;
    // The rows' values were written on another thread: asked for all at once, they arrive
    // together instead of one miss per row.
    for (const plan::Row& row : input.rows()) __builtin_prefetch(row.values.data());
    for (plan::Row& row : input.rows()) {
      ++run->stats.rows_in;
      if (!run->route(row)) co_return make_error(std::move(run->failure));
      if (run->rows_held >= kFlushAtRows) co_await flush_filter_outputs(run.get());
      if (run->stats.rows_in % kProgressEveryRows == 0) {
        monitor::emit_node_progress(run->ctx.source, run->stats.rows_in, run->stats.rows_out,
                                    run->stats.rows_rejected, rows_per_second(run->stats.rows_in, run->start));
      }
    }
  }
  co_await flush_filter_outputs(run.get());

  if (run->ordered) {
    auto released = co_await release_branches(run.get(), std::move(awaitable));
    if (!released) co_return std::move(released).take_error();
  }

  std::string items;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i) items += ' ';
    items += fmt::format("{}:{}", conditions[i].label, run->match_counts[run->count_slot[i]]);
  }
  diag::stderr_line(fmt::format("[filter {}] {} | reject:{}", node_id, items, run->stats.rows_rejected));
  std::map<std::string, std::uint64_t> counts;
  for (const auto& [id, slot] : count_of) {
    if (run->match_counts[slot] > 0) counts[id] = run->match_counts[slot];
  }
  counts[std::string(kRejectPort)] = run->stats.rows_rejected;
  monitor::emit_node_output_stats(run->ctx.source, std::move(counts));
  run->stats.elapsed_ms = elapsed_ms_since(run->start);
  monitor::emit_node_completed(run->ctx.source, run->stats);
  co_return run->stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "filter", .shape = PortShape::main_in_whole_outputs, .requires_input = true, .body = run_filter};
}

}  // namespace velmora::nodes::filter
