#pragma once
// The monitor pusher: reads new bus entries every 10 ms, writes each kept monitor line to
// standard output at once, and pushes the lines in NDJSON batches at most every 250 ms and
// once more when the run's final event has been seen. The final event decides the exit code.
//
// The pass is independent of any task runtime: run_monitor_pusher drives it on the calling
// thread, pausing between passes until the next 10 ms are up or the run's final event has
// been published, whichever comes first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "monitor/event_bus.h"
#include "monitor/monitor_client.h"
#include "monitor/monitor_line.h"

namespace velmora::monitor {

struct PusherSettings {
  MonitorClient* client = nullptr;  // none: lines still reach standard output
  std::optional<std::string> url;
  std::optional<std::string> token;
  std::string level;  // the manifest's logLevel, compared byte for byte
  RunStartedEnrichment enrichment;
};

class MonitorPusher {
 public:
  static constexpr std::chrono::milliseconds kPushInterval{250};
  static constexpr std::chrono::milliseconds kPause{10};

  MonitorPusher(EventBus& bus, PusherSettings settings);

  // One pass, without the pause that follows it. Returns the exit code (0 after
  // RunCompleted, 1 after RunFailed; the later one in a pass wins) once the pass that saw it
  // has made its final push.
  std::optional<int> run_pass();
  // The pause between passes: kPause, cut short when the run's final event reaches the bus.
  void pause() const;

 private:
  EventBus& bus_;
  PusherSettings settings_;
  MonitorLevelFilter level_filter_;
  std::uint64_t last_seen_ = 0;
  std::string pending_;
  std::chrono::steady_clock::time_point last_push_;
  std::optional<int> exit_code_;
};

// The loop on the calling thread. A std::mutex cannot be poisoned, so the bus read cannot
// fail and the loop ends only through the run's final event.
int run_monitor_pusher(EventBus& bus, PusherSettings settings);

}  // namespace velmora::monitor
