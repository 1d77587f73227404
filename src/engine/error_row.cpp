/*
 * Packs a node's failure into a row of text fields, so the flags and the time travel as strings:
 * critical=true becomes "true", and _error_at holds the Unix time in milliseconds as decimal
 * digits.
 */
#include "engine/error_row.h"

#include "base/wall_clock.h"

namespace velmora::engine {

plan::Row build_error_row(std::string_view node_id, std::string_view node_kind, std::string_view message,
                          bool critical, bool excluded, std::string_view lane_id) {
  // Copies the view into an owned string, so the row may outlive the arguments.
  auto text = [](std::string_view s) { return plan::Value::string(std::string(s)); };
  plan::NameMap<plan::Value> fields;
  fields.emplace("_error_critical", text(critical ? "true" : "false"));
  fields.emplace("_error_excluded", text(excluded ? "true" : "false"));
  fields.emplace("_error_lane_id", text(lane_id));
  fields.emplace("_error_source", text("node"));
  fields.emplace("_error_message", text(message));
  fields.emplace("_error_node_id", text(node_id));
  fields.emplace("_error_node_type", text(node_kind));
  fields.emplace("_error_at", text(std::to_string(wall_clock::unix_time_ms())));
  return plan::row_from_map(std::move(fields));
}

}  // namespace velmora::engine
