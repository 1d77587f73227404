#include "monitor/monitor_line.h"

#include "monitor/monitor_event.h"

namespace velmora::monitor {
namespace {

std::string_view text_member(const json::Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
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
  if (kind == "MemorySample") return false;
  if (kind == "NodeProgress") return level != "essenziale";
  if (kind == "NodeLog") {
    auto payload = event.find("payload");
    static const json::Json kNone;
    const json::Json& p = payload == event.end() ? kNone : *payload;
    if (text_member(p, "target").find("window") != std::string_view::npos) return false;
    if (level == "essenziale") {
      std::string_view log_level = text_member(p, "level");
      return log_level == "warn" || log_level == "error";
    }
  }
  return true;
}

void write_monitor_line(std::uint64_t timestamp, const json::Json& event, std::string& out) {
  write_stamped_event("timestamp", timestamp, event, out);
}

}  // namespace velmora::monitor
