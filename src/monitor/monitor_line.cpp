#include "monitor/monitor_line.h"

namespace velmora::monitor {
namespace {

std::string_view text_member(const json::Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The filter over what it reads of an event: its kind and, for NodeLog, the payload's level
// and target (empty when missing).
bool passes_level(std::string_view level, std::string_view kind, std::string_view log_level,
                  std::string_view target) {
  if (level == "diagnostico") return true;
  if (kind == "MemorySample") return false;
  if (kind == "NodeProgress") return level != "essenziale";
  if (kind == "NodeLog") {
    if (target.find("window") != std::string_view::npos) return false;
    if (level == "essenziale") return log_level == "warn" || log_level == "error";
  }
  return true;
}

}  // namespace

void enrich_run_started(json::Json& event, const RunStartedEnrichment& values) {
  if (text_member(event, "type") != "RunStarted") return;
  auto payload = event.find("payload");
  if (payload == event.end() || !payload->is_object()) return;
  auto add = [&](const char* name, const std::optional<std::string>& value) {
    if (value) (*payload)[name] = *value;
  };
  add("plan_name", values.plan_name);
  add("studio_id", values.studio_id);
  add("studio_label", values.studio_label);
  add("plan_hash", values.plan_hash);
  add("plan_version", values.plan_version);
  add("runner_host", values.runner_host);
  (*payload)["log_level"] = values.log_level;
  (*payload)["artifact_id"] = values.artifact_id;
}

bool passes_monitor_level(std::string_view level, const json::Json& event) {
  if (level == "diagnostico") return true;
  if (!event.is_object()) return true;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return true;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind != "NodeLog") return passes_level(level, kind, {}, {});
  auto payload = event.find("payload");
  static const json::Json kNone;
  const json::Json& p = payload == event.end() ? kNone : *payload;
  return passes_level(level, kind, text_member(p, "level"), text_member(p, "target"));
}

bool passes_monitor_level(std::string_view level, const MonitorEvent& event) {
  if (const auto* log = std::get_if<NodeLog>(&event))
    return passes_level(level, event_type_name(event), log->level, log->target);
  return passes_level(level, event_type_name(event), {}, {});
}

void write_monitor_line(std::uint64_t timestamp, const json::Json& event, std::string& out) {
  write_stamped_event("timestamp", timestamp, event, out);
}

}  // namespace velmora::monitor
