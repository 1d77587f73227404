#include "monitor/monitor_pusher.h"

#include "base/diagnostics.h"

namespace velmora::monitor {

MonitorPusher::MonitorPusher(EventBus& bus, PusherSettings settings)
    : bus_(bus),
      settings_(std::move(settings)),
      level_filter_(settings_.level),
      last_push_(std::chrono::steady_clock::now()) {}

std::optional<int> MonitorPusher::run_pass() {
  // The filter reads only the kind, a NodeLog's level and target, none of which the RunStarted
  // enrichment touches, so dropped events are never rendered. It runs on the bus, so that the
  // events it drops (a node showing every row at a quiet level) are not even shared; the final
  // events are taken whatever it says, for the exit code.
  auto keep = [this](const MonitorEvent& event) {
    return level_filter_.passes(event) || std::holds_alternative<RunCompleted>(event) ||
           std::holds_alternative<RunFailed>(event);
  };
  const std::vector<SharedBusEntry> entries = bus_.shared_entries_after(last_seen_, keep, last_seen_);

  std::string lines;
  for (const SharedBusEntry& entry : entries) {
    const MonitorEvent& event = *entry.event;
    if (level_filter_.passes(event)) {
      if (std::holds_alternative<RunStarted>(event)) {
        json::Json object = event_to_json(event);
        enrich_run_started(object, settings_.enrichment);
        write_monitor_line(entry.ts_ms, object, lines);
      } else {
        write_stamped_event("timestamp", entry.ts_ms, event, lines);
      }
      lines += '\n';
    }
    if (std::holds_alternative<RunCompleted>(event)) exit_code_ = 0;
    if (std::holds_alternative<RunFailed>(event)) exit_code_ = 1;
  }
  if (!lines.empty()) {
    diag::stdout_text(lines);
    // Without an endpoint the batch would only be dropped at the next push.
    if (settings_.client != nullptr && settings_.url) pending_ += lines;
  }

  if (exit_code_ || std::chrono::steady_clock::now() - last_push_ >= kPushInterval) {
    push_monitor_batch(pending_, settings_.client, settings_.url, settings_.token);
    pending_.clear();
    last_push_ = std::chrono::steady_clock::now();
  }
  return exit_code_;
}

void MonitorPusher::pause() const { bus_.wait_for_final_event(last_seen_, kPause); }

int run_monitor_pusher(EventBus& bus, PusherSettings settings) {
  MonitorPusher pusher(bus, std::move(settings));
  while (true) {
    if (auto code = pusher.run_pass()) return *code;
    pusher.pause();
  }
}

}  // namespace velmora::monitor
