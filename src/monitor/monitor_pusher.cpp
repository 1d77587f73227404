#include "monitor/monitor_pusher.h"

#include <thread>

#include "base/diagnostics.h"

namespace velmora::monitor {

MonitorPusher::MonitorPusher(EventBus& bus, PusherSettings settings)
    : bus_(bus), settings_(std::move(settings)), last_push_(std::chrono::steady_clock::now()) {}

std::optional<int> MonitorPusher::run_pass() {
  std::vector<EventBusEntry> entries = bus_.entries_after(last_seen_);
  if (!entries.empty()) last_seen_ = entries.back().seq;

  std::string lines;
  for (const EventBusEntry& entry : entries) {
    json::Json object = event_to_json(entry.event);
    enrich_run_started(object, settings_.enrichment);
    if (passes_monitor_level(settings_.level, object)) {
      write_monitor_line(entry.ts_ms, object, lines);
      lines += '\n';
    }
    if (std::holds_alternative<RunCompleted>(entry.event)) exit_code_ = 0;
    if (std::holds_alternative<RunFailed>(entry.event)) exit_code_ = 1;
  }
  if (!lines.empty()) {
    diag::stdout_text(lines);
    pending_ += lines;
  }

  if (exit_code_ || std::chrono::steady_clock::now() - last_push_ >= kPushInterval) {
    push_monitor_batch(pending_, settings_.client, settings_.url, settings_.token);
    pending_.clear();
    last_push_ = std::chrono::steady_clock::now();
  }
  return exit_code_;
}

int run_monitor_pusher(EventBus& bus, PusherSettings settings) {
  MonitorPusher pusher(bus, std::move(settings));
  while (true) {
    if (auto code = pusher.run_pass()) return *code;
    std::this_thread::sleep_for(MonitorPusher::kPause);
  }
}

}  // namespace velmora::monitor
