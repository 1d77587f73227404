/*
 * Holds the decisions around a watchdog's HTTP check, without making the request itself. Settings
 * are read from the node's props with defaults, and the credentials become a single header to
 * send. On the way back, a header value is first reduced to readable text or nothing, and that
 * result is what the matching takes. The outcome can then be turned into result fields for a new
 * or existing row, or compared with the previous outcome to find a change of state. No state is
 * kept between calls, so the caller holds the previous outcome and the attempt counter.
 */
#include "nodes/watchdog/watchdog_check.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "connectors/http_auth.h"
#include "connectors/http_client.h"
#include "base/wall_clock.h"

namespace velmora::nodes::watchdog {

WatchdogSettings read_watchdog_settings(const plan::NodeSpec& spec) {
  WatchdogSettings s;
  WatchdogProbe& p = s.probe;
  s.watch_mode = plan::read_prop_text(spec, "watchMode", "gate");
  p.url = plan::read_prop_text(spec, "url", "");
  p.method = plan::read_prop_text(spec, "method", "HEAD");
  p.header_name = plan::read_prop_text(spec, "headerName", "X-Data-Ready");
  p.header_value = plan::read_prop_text(spec, "headerValue", "true");
  p.match_mode = plan::read_prop_text(spec, "matchMode", "exact");
  // An interval of 0 is raised to 1, so the stored pause is never zero.
  s.interval_sec = std::max<std::uint64_t>(plan::read_prop_unsigned(spec, "intervalSec", 30), 1);
  p.timeout_sec = plan::read_prop_unsigned(spec, "timeoutSec", 10);
  p.auth_type = plan::read_prop_text(spec, "authType", "none");
  p.auth_value = plan::read_prop_text(spec, "authValue", "");
  s.global_ttl_min = plan::read_prop_unsigned(spec, "globalTtlMin", 0);
  s.max_attempts = plan::read_prop_unsigned(spec, "maxAttempts", 0);
  s.on_timeout = plan::read_prop_text(spec, "onTimeout", "error");
  s.edge_trigger = plan::read_prop_text(spec, "edgeTrigger", "both");
  return s;
}

// The comparison ignores case, so "get" counts as GET while the setting keeps its spelling. Any
// other method gives false.
bool probe_sends_get(const WatchdogProbe& probe) { return text::to_upper(probe.method) == "GET"; }

std::optional<std::pair<std::string, std::string>> watchdog_credentials(std::string_view auth_type,
                                                                        std::string_view auth_value) {
  if (auth_type == "bearer") return std::pair<std::string, std::string>("Authorization", fmt::format("Bearer {}", auth_value));
  if (auth_type != "basic" && auth_type != "api_key") return std::nullopt;
  // "user:password": a password may hold ':' itself, a user name (or header name) cannot.
  const std::size_t colon = auth_value.find(':');
  // Without a colon there is no pair to build, so no credentials header results, just as for an
  // unknown type.
  if (colon == std::string_view::npos) return std::nullopt;
  // Only the first colon splits: "ann:a:b" gives "ann" and "a:b". For "api_key" the first part is
  // the header's name and the second its value.
  const std::string_view first = auth_value.substr(0, colon);
  const std::string_view second = auth_value.substr(colon + 1);
  if (auth_type == "basic")
    return std::pair<std::string, std::string>("Authorization", connectors::basic_credentials(first, second));
  return std::pair<std::string, std::string>(std::string(first), std::string(second));
}

// One unacceptable byte discards the whole value. The check then sees it as absent, so not even
// "present" matches.
std::optional<std::string> readable_header_value(std::string_view value) {
  if (!connectors::is_visible_header_text(value)) return std::nullopt;
  return std::string(value);
}

bool watchdog_matches(const WatchdogProbe& probe, const std::optional<std::string>& value_found) {
  if (!value_found) return false;
  if (probe.match_mode == "present") return true;
  // "contains" ignores case and looks for the expected text anywhere, so an empty expected value
  // matches any value found.
  if (probe.match_mode == "contains")
    return text::to_lower(*value_found).find(text::to_lower(probe.header_value)) != std::string::npos;
  // Reached by "exact" and by any unrecognized mode. Case is ignored but length is not: "TRUE"
  // matches "true", while "true" followed by a space does not.
  return value_found->size() == probe.header_value.size() && text::iequals_ascii(*value_found, probe.header_value);
}

// The pairs keep this order, which becomes the field order of a new row. A missing header value is
// written as null, so the field exists either way. `matched_at` is the clock reading when the
// pairs are built.
FieldPairs build_watchdog_result_fields(const WatchdogCheck& check, std::uint64_t counter, std::string_view url,
                                        std::string_view header_name) {
  FieldPairs pairs;
  pairs.reserve(9);
  pairs.emplace_back("watchdog_matched", plan::Value::boolean(check.matched));
  pairs.emplace_back("watchdog_attempts", plan::Value::integer(static_cast<std::int64_t>(counter)));
  pairs.emplace_back("watchdog_url", plan::Value::string(std::string(url)));
  pairs.emplace_back("watchdog_header", plan::Value::string(std::string(header_name)));
  pairs.emplace_back("watchdog_value_found",
                     check.value_found ? plan::Value::string(*check.value_found) : plan::Value::null());
  pairs.emplace_back("watchdog_elapsed_ms", plan::Value::integer(static_cast<std::int64_t>(check.elapsed_ms)));
  pairs.emplace_back("matched_at", plan::Value::string(wall_clock::rfc3339_utc_now()));
  return pairs;
}

plan::Row build_row_from_pairs(const FieldPairs& pairs) {
  plan::Row row = plan::new_empty_row();
  set_pairs_on_row(row, pairs);
  return row;
}

void set_pairs_on_row(plan::Row& row, const FieldPairs& pairs) {
  for (const auto& [name, value] : pairs) plan::set_row_field(row, name, value);
}

// The first check has no previous state and so makes no transition, even when it matches. After
// that, false to true is rising, true to false is falling, and a repeated state gives nothing.
std::optional<EdgeDirection> edge_transition(std::optional<bool> previous, bool current) {
  if (!previous || *previous == current) return std::nullopt;
  return current ? EdgeDirection::rising : EdgeDirection::falling;
}

// These words are compared with the `edgeTrigger` setting, so changing one changes which settings
// take effect.
std::string_view edge_direction_text(EdgeDirection direction) {
  return direction == EdgeDirection::rising ? "rising" : "falling";
}

// The comparison is case-sensitive, and a setting other than "both", "rising" or "falling" lets
// neither direction through.
bool edge_emits(std::string_view edge_trigger, EdgeDirection direction) {
  return edge_trigger == "both" || edge_trigger == edge_direction_text(direction);
}

}  // namespace velmora::nodes::watchdog
