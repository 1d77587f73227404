#include "monitor/monitor_event.h"

#include <cmath>
#include <functional>
#include <type_traits>

namespace velmora::monitor {
namespace {

using json::Json;

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json finite_or_null(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

Json to_json(const monitor::NodeStats& s) {
  Json j = Json::object();
  j["rows_in"] = s.rows_in;
  j["rows_out"] = s.rows_out;
  j["rows_rejected"] = s.rows_rejected;
  j["elapsed_ms"] = s.elapsed_ms;
  j["error"] = optional_text(s.error);
  return j;
}

Json to_json(const RunStats& s) {
  Json stats = Json::object();
  for (const auto& [node_id, node] : s.node_stats) stats[node_id] = to_json(node);
  Json j = Json::object();
  j["run_id"] = s.run_id;
  j["node_stats"] = std::move(stats);
  j["total_ms"] = s.total_ms;
  j["lanes_ok"] = s.lanes_ok;
  j["lanes_failed"] = s.lanes_failed;
  return j;
}

Json to_json(const ProcessMemory& p) {
  Json j = Json::object();
  j["pid"] = p.pid;
  j["name"] = p.name;
  j["role"] = process_role_name(p.role);
  j["rss"] = p.rss;
  j["pss"] = p.pss;
  j["private"] = p.private_bytes;
  j["shared"] = p.shared;
  return j;
}

Json to_json(const MemoryDetail& d) {
  Json processes = Json::array();
  for (const auto& p : d.processes) processes.push_back(to_json(p));
  Json j = Json::object();
  j["processes"] = std::move(processes);
  j["total_rss"] = d.total_rss;
  j["total_pss"] = d.total_pss;
  j["main_rss"] = d.main_rss;
  j["webkit_rss"] = d.webkit_rss;
  j["total_private"] = d.total_private;
  j["total_shared"] = d.total_shared;
  j["total_ram"] = d.total_ram;
  j["used_ram"] = d.used_ram;
  j["timestamp"] = d.timestamp;
  j["pss_available"] = d.pss_available;
  return j;
}

// The three identifiers that open every node kind's payload.
template <class E>
Json node_payload(const E& e) {
  Json j = Json::object();
  j["run_id"] = e.run_id;
  j["lane_id"] = e.lane_id;
  j["node_id"] = e.node_id;
  return j;
}

// The three identifiers that open every connection kind's payload.
template <class E>
Json connection_payload(const E& e) {
  Json j = Json::object();
  j["run_id"] = e.run_id;
  j["node_id"] = e.node_id;
  j["resource_id"] = e.resource_id;
  return j;
}

Json payload(const RunStarted& e) {
  Json j = Json::object();
  j["run_id"] = e.run_id;
  j["lane_count"] = e.lane_count;
  j["started_at"] = e.started_at;
  return j;
}
Json payload(const RunCompleted& e) {
  Json j = Json::object();
  j["run_id"] = e.run_id;
  j["stats"] = to_json(e.stats);
  j["elapsed_ms"] = e.elapsed_ms;
  return j;
}
Json payload(const RunFailed& e) {
  Json j = Json::object();
  j["run_id"] = e.run_id;
  j["error"] = e.error;
  j["elapsed_ms"] = e.elapsed_ms;
  return j;
}
Json payload(const NodeStarted& e) {
  Json j = node_payload(e);
  j["label"] = e.label;
  return j;
}
Json payload(const NodeProgress& e) {
  Json j = node_payload(e);
  j["rows_in"] = e.rows_in;
  j["rows_out"] = e.rows_out;
  j["rows_rejected"] = e.rows_rejected;
  j["throughput_rps"] = finite_or_null(e.throughput_rps);
  return j;
}
Json payload(const NodeCompleted& e) {
  Json j = node_payload(e);
  j["stats"] = to_json(e.stats);
  return j;
}
Json payload(const NodeLog& e) {
  Json j = node_payload(e);
  j["node_label"] = e.node_label;
  j["level"] = e.level;
  j["row_num"] = e.row_num;
  j["message"] = e.message;
  j["target"] = e.target;
  return j;
}
Json payload(const NodeRuleStats& e) {
  Json rules = Json::array();
  for (const auto& r : e.rules) {
    Json rule = Json::object();
    rule["rule"] = r.rule;
    rule["action"] = r.action;
    rule["violations"] = r.violations;
    rules.push_back(std::move(rule));
  }
  Json j = node_payload(e);
  j["rules"] = std::move(rules);
  return j;
}
Json payload(const NodeOutputStats& e) {
  Json counts = Json::object();
  for (const auto& [port, n] : e.counts) counts[port] = n;
  Json j = node_payload(e);
  j["counts"] = std::move(counts);
  return j;
}
Json payload(const NodeFailed& e) {
  Json j = node_payload(e);
  j["error"] = e.error;
  return j;
}
Json payload(const NodeInterrupted& e) {
  Json j = node_payload(e);
  j["reason"] = e.reason;
  return j;
}
Json payload(const LaneSessionStarted& e) {
  Json j = node_payload(e);
  j["session"] = e.session;
  j["group_size"] = e.group_size;
  return j;
}
Json payload(const EdgeFlow& e) {
  Json j = Json::object();
  j["run_id"] = e.run_id;
  j["edge_id"] = e.edge_id;
  j["delta"] = e.delta;
  return j;
}
Json payload(const RowSample& e) {
  Json j = Json::object();
  j["run_id"] = e.run_id;
  j["node_id"] = e.node_id;
  j["edge_id"] = e.edge_id;
  Json rows = Json::array();
  for (const auto& r : e.rows) rows.push_back(r);
  j["rows"] = std::move(rows);
  return j;
}
Json payload(const BridgeStarted& e) {
  Json j = Json::object();
  j["run_id"] = e.run_id;
  j["bridge_id"] = e.bridge_id;
  j["from_lane"] = e.from_lane;
  j["to_lane"] = e.to_lane;
  return j;
}
Json payload(const BridgeCompleted& e) {
  Json j = Json::object();
  j["run_id"] = e.run_id;
  j["bridge_id"] = e.bridge_id;
  j["rows_transfer"] = e.rows_transfer;
  return j;
}
Json payload(const MemorySample& e) {
  Json j = Json::object();
  j["run_id"] = optional_text(e.run_id);
  j["rss"] = e.rss;
  j["timestamp"] = e.timestamp;
  if (e.detail) j["detail"] = to_json(*e.detail);
  return j;
}
Json payload(const ConnectionOpened& e) {
  Json j = connection_payload(e);
  j["conn_type"] = e.conn_type;
  return j;
}
Json payload(const ConnectionClosed& e) {
  Json j = connection_payload(e);
  j["query_count"] = e.query_count;
  j["elapsed_ms"] = e.elapsed_ms;
  return j;
}
Json payload(const ConnectionError& e) {
  Json j = connection_payload(e);
  j["error"] = e.error;
  return j;
}

constexpr std::string_view kTypeNames[] = {
    "RunStarted",       "RunCompleted",     "RunFailed",          "NodeStarted",
    "NodeProgress",     "NodeCompleted",    "NodeLog",            "NodeRuleStats",
    "NodeOutputStats",  "NodeFailed",       "NodeInterrupted",    "LaneSessionStarted",
    "EdgeFlow",         "RowSample",        "BridgeStarted",      "BridgeCompleted",
    "MemorySample",     "ConnectionOpened", "ConnectionClosed",   "ConnectionError"};
static_assert(std::size(kTypeNames) == std::variant_size_v<MonitorEvent>);

using TextFn = std::function<void(std::string&)>;

void visit_json_texts(Json& j, const TextFn& fn) {
  if (j.is_string()) {
    fn(j.get_ref<std::string&>());
  } else if (j.is_array()) {
    for (auto& item : j) visit_json_texts(item, fn);
  } else if (j.is_object()) {
    Json rebuilt = Json::object();
    for (auto& member : j.items()) {
      std::string key = member.key();
      fn(key);
      visit_json_texts(member.value(), fn);
      rebuilt[key] = std::move(member.value());
    }
    j = std::move(rebuilt);
  }
}

// Map keys are const inside the map, so a changed key means re-inserting its entry.
template <class V>
void visit_key_texts(std::map<std::string, V>& m, const TextFn& fn) {
  std::map<std::string, V> rebuilt;
  for (auto it = m.begin(); it != m.end();) {
    auto node = m.extract(it++);
    fn(node.key());
    rebuilt.insert_or_assign(std::move(node.key()), std::move(node.mapped()));
  }
  m = std::move(rebuilt);
}

void visit_texts(monitor::NodeStats& s, const TextFn& fn) {
  if (s.error) fn(*s.error);
}

struct TextVisitor {
  const TextFn& fn;

  template <class E>
  void ids(E& e) {
    fn(e.run_id);
    if constexpr (requires { e.lane_id; }) fn(e.lane_id);
    if constexpr (requires { e.node_id; }) fn(e.node_id);
    if constexpr (requires { e.resource_id; }) fn(e.resource_id);
  }

  void operator()(RunStarted& e) { ids(e); }
  void operator()(RunCompleted& e) {
    ids(e);
    fn(e.stats.run_id);
    for (auto& [id, stats] : e.stats.node_stats) visit_texts(stats, fn);
    visit_key_texts(e.stats.node_stats, fn);
  }
  void operator()(RunFailed& e) {
    ids(e);
    fn(e.error);
  }
  void operator()(NodeStarted& e) {
    ids(e);
    fn(e.label);
  }
  void operator()(NodeProgress& e) { ids(e); }
  void operator()(NodeCompleted& e) {
    ids(e);
    visit_texts(e.stats, fn);
  }
  void operator()(NodeLog& e) {
    ids(e);
    fn(e.node_label);
    fn(e.level);
    fn(e.message);
    fn(e.target);
  }
  void operator()(NodeRuleStats& e) {
    ids(e);
    for (auto& r : e.rules) {
      fn(r.rule);
      fn(r.action);
    }
  }
  void operator()(NodeOutputStats& e) {
    ids(e);
    visit_key_texts(e.counts, fn);
  }
  void operator()(NodeFailed& e) {
    ids(e);
    fn(e.error);
  }
  void operator()(NodeInterrupted& e) {
    ids(e);
    fn(e.reason);
  }
  void operator()(LaneSessionStarted& e) { ids(e); }
  void operator()(EdgeFlow& e) {
    ids(e);
    fn(e.edge_id);
  }
  void operator()(RowSample& e) {
    ids(e);
    fn(e.edge_id);
    for (auto& row : e.rows) visit_json_texts(row, fn);
  }
  void operator()(BridgeStarted& e) {
    ids(e);
    fn(e.bridge_id);
    fn(e.from_lane);
    fn(e.to_lane);
  }
  void operator()(BridgeCompleted& e) {
    ids(e);
    fn(e.bridge_id);
  }
  void operator()(MemorySample& e) {
    if (e.run_id) fn(*e.run_id);
    if (e.detail)
      for (auto& p : e.detail->processes) fn(p.name);
  }
  void operator()(ConnectionOpened& e) {
    ids(e);
    fn(e.conn_type);
  }
  void operator()(ConnectionClosed& e) { ids(e); }
  void operator()(ConnectionError& e) {
    ids(e);
    fn(e.error);
  }
};

}  // namespace

std::string_view process_role_name(ProcessRole role) {
  switch (role) {
    case ProcessRole::Main: return "Main";
    case ProcessRole::WebKitWeb: return "WebKitWeb";
    case ProcessRole::WebKitNetwork: return "WebKitNetwork";
    case ProcessRole::WebKitGpu: return "WebKitGpu";
    case ProcessRole::WebViewBrowser: return "WebViewBrowser";
    case ProcessRole::Other: return "Other";
  }
  return "Other";
}

std::string_view event_type_name(const MonitorEvent& event) { return kTypeNames[event.index()]; }

json::Json event_to_json(const MonitorEvent& event) {
  Json j = Json::object();
  j["type"] = event_type_name(event);
  j["payload"] = std::visit([](const auto& e) { return payload(e); }, event);
  return j;
}

void write_event_json(const MonitorEvent& event, std::string& out) {
  json::write_compact(event_to_json(event), out);
}

void write_stamped_event(std::string_view stamp_key, std::uint64_t stamp, const json::Json& event,
                         std::string& out) {
  out += "{\"";
  out += stamp_key;
  out += "\":";
  out += std::to_string(stamp);
  out += ",\"event\":";
  json::write_compact(event, out);
  out += '}';
}

void for_each_text(MonitorEvent& event, const std::function<void(std::string&)>& fn) {
  std::visit(TextVisitor{fn}, event);
}

}  // namespace velmora::monitor
