/*
 * Adds identification to RunStarted events in JSON form and decides, by level, which events a
 * reader keeps. The filter takes an event either as a JSON object or as a typed MonitorEvent. Both
 * overloads reduce it to a FilteredKind, plus level and target for a NodeLog, and leave the
 * verdict to passes_level, so the two forms follow one set of rules.
 */
#include "monitor/monitor_line.h"

namespace velmora::monitor {
namespace {

// The view points into the object's own string, so it holds only while the object lives unchanged.
// A non-object, a missing member and a non-string all give an empty view, which callers cannot
// tell from an empty text.
std::string_view text_member(const json::Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// What the level filter tells apart among the kinds.
enum class FilteredKind { memory_sample, node_progress, node_log, other };

FilteredKind filtered_kind(std::string_view kind) {
  if (kind == "MemorySample") return FilteredKind::memory_sample;
  if (kind == "NodeProgress") return FilteredKind::node_progress;
  if (kind == "NodeLog") return FilteredKind::node_log;
  return FilteredKind::other;
}

// The filter over what it reads of an event: its kind and, for NodeLog, the payload's level
// and target (empty when missing).
bool passes_level(MonitorLevelFilter::Level level, FilteredKind kind, std::string_view log_level,
                  std::string_view target) {
  using Level = MonitorLevelFilter::Level;
  if (level == Level::diagnostico) return true;
  switch (kind) {
    case FilteredKind::memory_sample:
      return false;
    case FilteredKind::node_progress:
      return level != Level::essenziale;
    case FilteredKind::node_log:
      if (level == Level::essenziale && log_level != "warn" && log_level != "error") return false;
      // A target under 6 bytes cannot hold the six letters of "window", so the search is skipped.
      // "ui::window" is searched and dropped, even for a log at "error".
      return target.size() < 6 || target.find("window") == std::string_view::npos;
    case FilteredKind::other:
      break;
  }
  return true;
}

}  // namespace

void enrich_run_started(json::Json& event, const RunStartedEnrichment& values) {
  if (text_member(event, "type") != "RunStarted") return;
  auto payload = event.find("payload");
  if (payload == event.end() || !payload->is_object()) return;
  auto add = [&](const char* name, const std::optional<std::string>& value) {
    // An absent value adds no member, rather than a null one; a present value replaces a member of
    // the same name.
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

MonitorLevelFilter::MonitorLevelFilter(std::string_view level)
    : level_(level == "diagnostico" ? Level::diagnostico : level == "essenziale" ? Level::essenziale : Level::other) {}

bool MonitorLevelFilter::passes(const json::Json& event) const {
  if (level_ == Level::diagnostico) return true;
  if (!event.is_object()) return true;
  auto type = event.find("type");
  // An event whose kind cannot be read is kept, not dropped.
  if (type == event.end() || !type->is_string()) return true;
  const FilteredKind kind = filtered_kind(type->get_ref<const std::string&>());
  if (kind != FilteredKind::node_log) return passes_level(level_, kind, {}, {});
  auto payload = event.find("payload");
  // Stands in for a missing payload, so level and target read as empty: such a NodeLog is dropped
  // under "essenziale" and kept under Level::other.
  static const json::Json kNone;
  const json::Json& p = payload == event.end() ? kNone : *payload;
  return passes_level(level_, kind, text_member(p, "level"), text_member(p, "target"));
}

bool MonitorLevelFilter::passes(const MonitorEvent& event) const {
  // By the alternative, not its name: the monitor filters every event of the run this way.
  if (const auto* log = std::get_if<NodeLog>(&event))
    return passes_level(level_, FilteredKind::node_log, log->level, log->target);
  if (std::holds_alternative<MemorySample>(event)) return passes_level(level_, FilteredKind::memory_sample, {}, {});
  if (std::holds_alternative<NodeProgress>(event)) return passes_level(level_, FilteredKind::node_progress, {}, {});
  return passes_level(level_, FilteredKind::other, {}, {});
}

void write_monitor_line(std::uint64_t timestamp, const json::Json& event, std::string& out) {
  write_stamped_event("timestamp", timestamp, event, out);
}

}  // namespace velmora::monitor
