/*
 * Reads error rows from "catch" and decides for each one whether it is logged, forwarded to
 * "error_out" or made to interrupt the lane. The first matching rule proposes an action, then the
 * row's own excluded and critical flags may change it, and only the final action is carried out.
 * Rows whose source is "stop" bypass the rules and flags. Forwarding ends for good once
 * "error_out" is found closed, while counting and logging go on.
 */
#include "nodes/error_handler/error_handler_node.h"

#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/node_kit.h"

namespace velmora::nodes::error_handler {

using namespace engine;
namespace {

enum class ErrorAction { emit, stop, ignore, log_only };

std::string_view action_name(ErrorAction a) {
  switch (a) {
    case ErrorAction::stop:
      return "stop";
    case ErrorAction::ignore:
      return "ignore";
    case ErrorAction::log_only:
      return "log_only";
    case ErrorAction::emit:
      break;
  }
  return "emit";
}

// Case matters and anything unknown, "Stop" or an empty text included, becomes emit, so a misspelt
// rule still logs and forwards its errors.
ErrorAction parse_action(std::string_view text) {
  text = text::trim(text);
  if (text == "stop") return ErrorAction::stop;
  if (text == "ignore") return ErrorAction::ignore;
  if (text == "log_only") return ErrorAction::log_only;
  return ErrorAction::emit;
}

// "always" ignores the value. For "node_type" a blank value matches nothing; otherwise it would
// match rows that carry no node type.
bool rule_matches(const ErrorRule& rule, std::string_view node_type) {
  std::string_view type = text::trim(rule.match_type);
  if (type == "always") return true;
  if (type != "node_type") return false;
  std::string_view value = text::trim(rule.match_value);
  return !value.empty() && value == node_type;
}

// The fields of an error row the handler reads; a field that is no String counts as empty.
struct ErrorFields {
  std::string source, node_id, node_type, message;
  bool critical = false, excluded = false;
};

std::string text_of(const plan::Row& row, std::string_view name) {
  const plan::Value* v = plan::get_row_field(row, name);
  return v && v->kind() == plan::ValueKind::String ? v->as_string() : std::string();
}

ErrorFields read_error_fields(const plan::Row& row) {
  ErrorFields f;
  f.source = text_of(row, "_error_source");
  f.node_id = text_of(row, "_error_node_id");
  f.node_type = text_of(row, "_error_node_type");
  f.message = text_of(row, "_error_message");
  // Only a String holding exactly "true" sets a flag; a boolean value reads as false.
  f.critical = text_of(row, "_error_critical") == "true";
  f.excluded = text_of(row, "_error_excluded") == "true";
  return f;
}

// Erases the entry after moving the port out, so the clearing of the maps that follows cannot end
// a port the node still uses.
template <class Map>
std::optional<typename Map::mapped_type> take_port(Map& ports, std::string_view name) {
  auto it = ports.find(name);
  if (it == ports.end()) return std::nullopt;
  std::optional<typename Map::mapped_type> port(std::move(it->second));
  ports.erase(it);
  return port;
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_error_handler(NodeContext ctx, NodePorts ports) {
  const auto start = NodeClock::now();
  const ErrorHandlerSettings settings = read_error_handler_settings(ctx.settings_json);
  std::optional<PortReceiver> input = take_port(ports.inputs, "catch");
  std::optional<PortSender> error_out = take_port(ports.outputs, "error_out");
  // Nothing else is read or written: ending those ports at once lets their peers move on.
  ports.inputs.clear();
  ports.outputs.clear();
  const std::vector<ErrorRule>& rules = settings.rules;
  const std::string& label = ctx.label();
  auto log = [&](std::string_view level, std::uint64_t row_num, std::string message) {
    monitor::emit_node_log(ctx.source, label, level, row_num, std::move(message), "panel");
  };
  if (!rules.empty()) log("info", 0, fmt::format("{} regole attive", rules.size()));

  monitor::NodeStats stats;
  std::optional<RowBatchReader> reader;
  std::optional<RowBatchWriter> writer;
  if (input) reader.emplace(*input);
  if (error_out) {
    writer.emplace(*error_out);
    if (reader) reader->flush_before_waiting(*writer);
  }
  // Whether rows still go to "error_out": not after a row found it closed.
  bool passing = writer.has_value();
  // Call only while passing is true, as the writer is dereferenced unchecked. The row is moved
  // from even when the push fails, so afterwards only the copied ErrorFields may be used.
  auto pass_on = [&writer, &passing](plan::Row& row) {
    if (!writer->push(std::move(row))) passing = false;
    return passing;
  };
  // Without a "catch" port there is no reader: the loop is skipped and the node completes with
  // zero counts.
  while (reader && co_await reader->next()) {
    for (plan::Row& row : reader->rows()) {
      const std::uint64_t row_num = ++stats.rows_in;
      const ErrorFields f = read_error_fields(row);

      if (f.source == "stop") {
        // The stop node has already ended the lane; the row is only reported.
        log("warn", row_num, fmt::format("Deliberate shutdown by {}: {}", f.node_id, f.message));
        if (passing && pass_on(row)) ++stats.rows_out;
        continue;
      }

      // Zero means that no rule matched; the log then leaves out the rule part. Numbers shown on
      // the panel start at 1.
      std::size_t rule_number = 0;
      ErrorAction action = ErrorAction::emit;
      for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rule_matches(rules[i], f.node_type)) {
          rule_number = i + 1;
          action = parse_action(rules[i].action);
          break;
        }
      }
      // The order of these two lines matters. A row both excluded and critical under an emit rule
      // goes from emit to ignore to log_only: it is logged, not forwarded, and still interrupts
      // the lane below. A stop rule is not weakened by the excluded flag.
      if (f.excluded && action != ErrorAction::stop) action = ErrorAction::ignore;
      if (f.critical && action == ErrorAction::ignore) action = ErrorAction::log_only;

      if (action != ErrorAction::ignore) {
        // Names the final action, not the rule's own: if rule 2 says emit and the row is excluded
        // and critical, the text ends with "#2 → log_only".
        log("error", row_num,
            rule_number > 0 ? fmt::format("{}: {} [regola #{} → {}]", f.node_id, f.message, rule_number, action_name(action))
                            : fmt::format("{}: {}", f.node_id, f.message));
      }
      if ((action == ErrorAction::emit || action == ErrorAction::stop) && passing) {
        if (pass_on(row)) {
          ++stats.rows_out;
        } else {
          // Appears at most once, since passing stays false from here on.
          log("warn", row_num, "Downstream pipeline of error_out closed: subsequent errors stay in the panel");
        }
      }
      // A critical row gets here whatever its action, log_only included.
      if (f.critical || action == ErrorAction::stop) {
        // The row leaves before the lane is interrupted.
        if (writer) co_await writer->flush();
        std::string reason = f.critical ? fmt::format("critical error on {}", f.node_id)
                                        : fmt::format("'stop' rule on {}", f.node_id);
        std::string caller = ctx.node_id();
        // The loop is not left afterwards: further rows the reader yields are handled the same way
        // and may call abort_lane again.
        std::vector<std::string> interrupted = co_await abort_lane(ctx.lane_abort, std::move(reason), std::move(caller));
        if (!interrupted.empty()) {
          log("error", row_num,
              fmt::format("{} on {}: interrupted {} nodes still running", f.critical ? "CRITICAL error" : "'Stop' rule",
                          f.node_id, interrupted.size()));
        }
      }
    }
  }
  // Sends what the writer still holds before it is destroyed; the output port is then released
  // before completion is reported.
  if (writer) co_await writer->flush();
  reader.reset();
  writer.reset();
  error_out.reset();
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

// The whole_maps shape fits a body that picks its ports by name from the full maps.
NodeKindDefinition kind_definition() {
  return {.kind = "error_handler", .shape = PortShape::whole_maps, .body = run_error_handler};
}

}  // namespace velmora::nodes::error_handler
