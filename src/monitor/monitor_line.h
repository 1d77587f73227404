#pragma once
// What the monitor sees of an event: RunStarted enriched with the manifest's identification,
// and the monitor level's filter. The bus and the journal keep every event as published.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "monitor/monitor_event.h"

namespace velmora::monitor {

struct RunStartedEnrichment {
  std::optional<std::string> plan_name;
  std::optional<std::string> studio_id;
  std::optional<std::string> studio_label;
  std::optional<std::string> plan_hash;
  std::optional<std::string> plan_version;
  std::optional<std::string> runner_host;
  std::string log_level;
  std::string artifact_id;
};

// Adds the present values, then log_level and artifact_id, to the payload of a RunStarted
// event object; any other object is left alone.
void enrich_run_started(json::Json& event, const RunStartedEnrichment& values);

// The level filter, compared byte for byte: "diagnostico" keeps everything; "essenziale"
// drops MemorySample and NodeProgress and keeps NodeLog only at "warn" or "error"; any other
// level drops MemorySample. A NodeLog whose target contains "window" is dropped everywhere
// but under "diagnostico". The level is read once, for a reader that filters every event of a
// run; the typed event is filtered alike, so a dropped event is never rendered.
class MonitorLevelFilter {
 public:
  enum class Level { diagnostico, essenziale, other };
  explicit MonitorLevelFilter(std::string_view level);
  bool passes(const json::Json& event) const;
  bool passes(const MonitorEvent& event) const;

 private:
  Level level_;
};

// {"timestamp":N,"event":{...}}, compact, appended to out without a line feed.
void write_monitor_line(std::uint64_t timestamp, const json::Json& event, std::string& out);

}  // namespace velmora::monitor
