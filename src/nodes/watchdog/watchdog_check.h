#pragma once
// What the watchdog node asks of one HTTP endpoint and how it reads the answer: its settings,
// the credentials header, the match of the watched header, and the fields of its result rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan/node_spec.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::nodes::watchdog {

// What every check sends and looks for.
struct WatchdogProbe {
  std::string url;
  std::string method = "HEAD";  // as set; GET only when it reads "GET" in upper case
  std::string header_name = "X-Data-Ready";
  std::string header_value = "true";
  std::string match_mode = "exact";
  std::string auth_type = "none";
  std::string auth_value;
  std::uint64_t timeout_sec = 10;
};

struct WatchdogSettings {
  std::string watch_mode = "gate";
  WatchdogProbe probe;
  std::uint64_t interval_sec = 30;  // at least 1
  std::uint64_t global_ttl_min = 0;
  std::uint64_t max_attempts = 0;
  std::string on_timeout = "error";
  std::string edge_trigger = "both";
};

WatchdogSettings read_watchdog_settings(const plan::NodeSpec& spec);

bool probe_sends_get(const WatchdogProbe& probe);

// The header that carries the credentials of the auth type, if any: "bearer" as is; "basic"
// and "api_key" only when the value holds a ':', split at the first one.
std::optional<std::pair<std::string, std::string>> watchdog_credentials(std::string_view auth_type,
                                                                        std::string_view auth_value);

// The value as the check reads it: none when a byte lies outside visible ASCII and tab.
std::optional<std::string> readable_header_value(std::string_view value);

// Whether the value read satisfies the match mode.
bool watchdog_matches(const WatchdogProbe& probe, const std::optional<std::string>& value_found);

// The outcome of one exchange that got an answer.
struct WatchdogCheck {
  std::uint16_t status = 0;
  std::optional<std::string> value_found;
  std::uint64_t elapsed_ms = 0;
  bool matched = false;
};

using FieldPairs = std::vector<std::pair<std::string, plan::Value>>;

FieldPairs build_watchdog_result_fields(const WatchdogCheck& check, std::uint64_t counter, std::string_view url,
                                        std::string_view header_name);
// A new row of the pairs in order; a repeated name keeps the later value.
plan::Row build_row_from_pairs(const FieldPairs& pairs);
// Every pair set on the row: a field of that name replaced in place, a new one appended.
void set_pairs_on_row(plan::Row& row, const FieldPairs& pairs);

// The transition an edge-mode check makes from the previous state, if it is one, and whether
// the edge trigger lets it through as a row.
enum class EdgeDirection { rising, falling };
std::optional<EdgeDirection> edge_transition(std::optional<bool> previous, bool current);
std::string_view edge_direction_text(EdgeDirection direction);
bool edge_emits(std::string_view edge_trigger, EdgeDirection direction);

}  // namespace velmora::nodes::watchdog
