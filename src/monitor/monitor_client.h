#pragma once
// The HTTP side of the monitor: NDJSON batches POSTed to the monitor endpoint, and the local
// fallback file that keeps every batch the endpoint did not accept.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::monitor {

inline constexpr std::string_view kMonitorFallbackFile = "velmora-monitor-fallback.ndjson";

// One HTTP client with a 5-second total time-out per request; connections are reused.
class MonitorClient {
 public:
  ~MonitorClient();
  MonitorClient(const MonitorClient&) = delete;
  MonitorClient& operator=(const MonitorClient&) = delete;

  // True when the endpoint answered with a status from 200 to 299.
  bool post(const std::string& url, std::string_view body, const std::optional<std::string>& token);

 private:
  friend std::unique_ptr<MonitorClient> open_monitor_client(std::string_view, bool);
  explicit MonitorClient(void* handle) : handle_(handle) {}
  void* handle_;  // CURL*
};

// Announces the endpoint on standard error (without user info or query, which may carry
// credentials) and builds the client; none when the client cannot be built.
std::unique_ptr<MonitorClient> open_monitor_client(std::string_view url, bool has_token);

// Sends one batch; a batch that is not delivered is appended to the fallback file in the
// current directory. Never retried, never reported, never fails. Does nothing for an empty
// body or without a client or URL.
void push_monitor_batch(std::string_view body, MonitorClient* client,
                        const std::optional<std::string>& url,
                        const std::optional<std::string>& token);

// MONITOR_TOKEN unchanged, when set, valid UTF-8 and not blank (Unicode white space); the
// value is registered for masking.
std::optional<std::string> read_monitor_token();

// The URL as it may be shown: user info, query and fragment removed.
std::string displayable_url(std::string_view url);

}  // namespace velmora::monitor
