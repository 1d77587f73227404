#include "engine/error_row.h"

#include <chrono>

namespace velmora::engine {

std::uint64_t unix_time_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

plan::Row build_error_row(std::string_view node_id, std::string_view node_kind, std::string_view message,
                          bool critical, bool excluded, std::string_view lane_id) {
  auto text = [](std::string_view s) { return plan::Value::string(std::string(s)); };
  plan::NameMap<plan::Value> fields;
  fields.emplace("_error_critical", text(critical ? "true" : "false"));
  fields.emplace("_error_excluded", text(excluded ? "true" : "false"));
  fields.emplace("_error_lane_id", text(lane_id));
  fields.emplace("_error_source", text("node"));
  fields.emplace("_error_message", text(message));
  fields.emplace("_error_node_id", text(node_id));
  fields.emplace("_error_node_type", text(node_kind));
  fields.emplace("_error_at", text(std::to_string(unix_time_ms())));
  return plan::row_from_map(std::move(fields));
}

}  // namespace velmora::engine
