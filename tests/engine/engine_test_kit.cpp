/*
 * Implements node kinds with predictable behaviour, together with helpers that build plans and
 * read back rows and events. register_test_kinds ties each coroutine to a kind name, and a session
 * then runs it with a context and ports. What the nodes record goes into one process-wide sink,
 * keyed by node id and guarded by its mutex. It stays there until clear() is called, so runs that
 * reuse node ids need a clear between them.
 */
#include "engine_test_kit.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/completion_registry.h"
#include "engine/lane_abort.h"
#include "engine/node_dispatch.h"
#include "runtime/timer.h"
#include "engine/send_row.h"

namespace velmora::engine::test {
namespace {

// A value of another type counts as missing: "rows": "5" is text and gives the fallback, not 5.
std::int64_t config_int(const NodeContext& ctx, const char* key, std::int64_t fallback) {
  auto it = ctx.config.find(key);
  return it != ctx.config.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

std::string config_text(const NodeContext& ctx, const char* key) {
  auto it = ctx.config.find(key);
  return it != ctx.config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_config(const NodeContext& ctx, const char* key) { return ctx.config.contains(key); }

plan::Row numbered_row(std::int64_t n) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "n", plan::Value::integer(n));
  return row;
}

// Returns once receive() gives nothing, which marks the end of the input. Nodes use it to act only
// after their upstream has finished.
asio::awaitable<std::uint64_t> drain(PortReceiver& input) {
  std::uint64_t count = 0;
  while (co_await input.receive()) ++count;
  co_return count;
}

asio::awaitable<Result<monitor::NodeStats>> generator(NodeContext ctx, NodePorts ports) {
  {
    // The inner block releases the lock before the first co_await. A mutex held across a
    // suspension could block other nodes or be unlocked on another thread.
    std::lock_guard lock(sink().mutex);
    int attempt = ++sink().attempts[ctx.node_id()];
    // The count lives in the sink because each attempt starts a new coroutine. With
    // [fail_attempts] 2, attempts 1 and 2 fail and the third sends its rows.
    if (attempt <= config_int(ctx, "fail_attempts", 0)) {
      co_return make_error(fmt::format("attempt {} failed", attempt));
    }
  }
  monitor::NodeStats stats;
  std::int64_t rows = config_int(ctx, "rows", 0);
  for (std::int64_t i = 1; i <= rows && ports.main_output; ++i) {
    // A false result means that the row wasn't taken, so sending stops and rows_out counts only
    // rows that were.
    if (!co_await send_row(*ports.main_output, numbered_row(i))) break;
    ++stats.rows_out;
  }
  // The key's presence decides, whatever its value. The check follows the loop, so downstream
  // nodes can receive rows from a node that then fails.
  if (has_config(ctx, "fail")) co_return make_error(config_text(ctx, "fail"));
  co_return stats;
}

asio::awaitable<Result<monitor::NodeStats>> rows_source(NodeContext ctx, NodePorts ports) {
  monitor::NodeStats stats;
  auto listed = ctx.config.find("rows");
  if (listed == ctx.config.end() || !ports.main_output) co_return stats;
  for (const json::Json& fields : *listed) {
    plan::Row row = plan::new_empty_row();
    for (const auto& [name, value] : fields.items()) plan::put_row_field(row, name, plan::value_from_json(value));
    if (!co_await send_row(*ports.main_output, std::move(row))) break;
    ++stats.rows_out;
  }
  co_return stats;
}

asio::awaitable<Result<monitor::NodeStats>> collector(NodeContext ctx, NodePorts ports) {
  monitor::NodeStats stats;
  // Ports are read one after another, each to its end, so rows of a later port are stored after
  // all rows of an earlier one.
  for (auto& [name, input] : ports.inputs) {
    while (std::optional<plan::Row> row = co_await input.receive()) {
      ++stats.rows_in;
      // Taken only after the row has arrived and released at the end of the round, before the next
      // receive suspends.
      std::lock_guard lock(sink().mutex);
      sink().rows[ctx.node_id()].push_back(std::move(*row));
    }
  }
  co_return stats;
}

asio::awaitable<Result<monitor::NodeStats>> failer(NodeContext ctx, NodePorts ports) {
  if (ports.main_input) co_await drain(*ports.main_input);
  std::string wait_for = config_text(ctx, "wait_for");
  if (!wait_for.empty()) {
    NodeIdSet ids;
    ids.insert(wait_for);
    // The ids of failed nodes that this returns are ignored: only the moment matters, since it
    // fixes which node fails first.
    co_await await_nodes_completion(ctx.completion, std::move(ids));
  }
  co_return make_error(config_text(ctx, "message"));
}

asio::awaitable<Result<monitor::NodeStats>> sleeper(NodeContext ctx, NodePorts ports) {
  co_await runtime::sleep_for(std::chrono::seconds(config_int(ctx, "seconds", 3600)));
  co_return monitor::NodeStats{};
}

asio::awaitable<Result<monitor::NodeStats>> crasher(NodeContext ctx, NodePorts ports) {
  throw std::runtime_error(config_text(ctx, "message"));
  // Never reached, but it makes the function a coroutine. Without it the exception would leave the
  // call itself and not the awaited task.
  co_return monitor::NodeStats{};
}

asio::awaitable<Result<monitor::NodeStats>> waiter(NodeContext ctx, NodePorts ports) {
  // Like a source that acts once its rows have been processed downstream: forward, end the
  // output, then wait.
  monitor::NodeStats stats;
  if (ports.main_input) {
    while (std::optional<plan::Row> row = co_await ports.main_input->receive()) {
      ++stats.rows_in;
      // Rows that can't be sent still count in rows_in, and reading goes on to the end of the
      // input.
      if (ports.main_output && co_await send_row(*ports.main_output, std::move(*row))) ++stats.rows_out;
    }
  }
  // Ending the output must come before the wait. Downstream nodes that read to the end would
  // otherwise never finish, and this node would wait for them for ever.
  ports.main_output.reset();
  NodeIdSet downstream = collect_downstream_nodes(ctx.completion->edges(), ctx.node_id());
  std::vector<std::string> failed = co_await await_nodes_completion(ctx.completion, downstream);
  // Locked after the last co_await, so the mutex isn't held while the node is suspended.
  std::lock_guard lock(sink().mutex);
  sink().failed_downstream[ctx.node_id()] = failed;
  co_return stats;
}

asio::awaitable<Result<monitor::NodeStats>> aborter(NodeContext ctx, NodePorts ports) {
  if (ports.main_input) co_await drain(*ports.main_input);
  co_await abort_lane(ctx.lane_abort, config_text(ctx, "reason"), ctx.node_id());
  co_return monitor::NodeStats{};
}

}  // namespace

void TestSink::clear() {
  std::lock_guard lock(mutex);
  rows.clear();
  failed_downstream.clear();
  attempts.clear();
}

// Returns a copy made under the lock, so the caller can use it while nodes still add rows. An
// unknown id gives an empty list and adds no entry.
std::vector<plan::Row> TestSink::rows_of(const std::string& node_id) {
  std::lock_guard lock(mutex);
  auto it = rows.find(node_id);
  return it == rows.end() ? std::vector<plan::Row>{} : it->second;
}

TestSink& sink() {
  // Never deleted, so the sink stays valid for tasks that still run while static objects are
  // destroyed at exit.
  static TestSink* s = new TestSink();
  return *s;
}

void register_test_kinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_test_node_kind("test_generator", PortShape::main_in_out, false, generator);
    register_test_node_kind("test_rows", PortShape::main_in_out, false, rows_source);
    // The collector alone walks ports.inputs, so it gets the whole port maps; the others use only
    // the main input and output.
    register_test_node_kind("test_collector", PortShape::whole_maps, false, collector);
    register_test_node_kind("test_failer", PortShape::main_in_out, false, failer);
    register_test_node_kind("test_sleeper", PortShape::main_in_out, false, sleeper);
    register_test_node_kind("test_crasher", PortShape::main_in_out, false, crasher);
    register_test_node_kind("test_waiter", PortShape::main_in_out, false, waiter);
    register_test_node_kind("test_aborter", PortShape::main_in_out, false, aborter);
  });
}

plan::NodePlan node(std::string id, std::string type, json::Json config, json::Json spec) {
  plan::NodePlan n;
  n.node_id = std::move(id);
  n.node_type = std::move(type);
  // Read from n.node_id because id has already been moved from.
  n.label = n.node_id;
  n.config = std::move(config);
  n.spec = std::move(spec);
  return n;
}

plan::EdgePlan edge(std::string source, std::string source_port, std::string target, std::string target_port) {
  plan::EdgePlan e;
  // Built before the moves below empty the names, for example "g.output->c1.input". Two edges
  // between the same ports get the same id.
  e.edge_id = fmt::format("{}.{}->{}.{}", source, source_port, target, target_port);
  e.source_node = std::move(source);
  e.source_handle = std::move(source_port);
  e.target_node = std::move(target);
  e.target_handle = std::move(target_port);
  return e;
}

plan::LanePlan lane(std::string id, std::vector<plan::NodePlan> nodes, std::vector<plan::EdgePlan> edges) {
  plan::LanePlan l;
  l.lane_id = std::move(id);
  l.nodes = std::move(nodes);
  l.edges = std::move(edges);
  return l;
}

std::string describe_row(const plan::Row& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{}={}", row.names()[i], plan::value_to_text(row.values[i]));
  }
  return out;
}

std::string text_field(const plan::Row& row, std::string_view name) {
  const plan::Value* v = plan::get_row_field(row, name);
  return v ? plan::value_to_text(*v) : std::string("<missing>");
}

// Gives -1 both for a missing field and for one of another kind, so use it only where -1 isn't a
// valid value.
std::int64_t int_field(const plan::Row& row, std::string_view name) {
  const plan::Value* v = plan::get_row_field(row, name);
  return v && v->kind() == plan::ValueKind::Int ? v->as_int() : -1;
}

std::uint64_t bus_mark() { return monitor::event_bus().next_seq(); }

std::vector<monitor::MonitorEvent> events_since(std::uint64_t mark) {
  std::vector<monitor::MonitorEvent> out;
  // entries_after leaves out the number it is given, so one is subtracted to include the mark:
  // mark 7 asks for entries after 6. Mark 0 is passed as it is, since the unsigned subtraction
  // would wrap round.
  for (auto& entry : monitor::event_bus().entries_after(mark == 0 ? 0 : mark - 1)) out.push_back(std::move(entry.event));
  return out;
}

TerminationToken new_token() { return TerminationToken(); }

}  // namespace velmora::engine::test
