/*
 * Turns a log node's props into a filled LogSettings, with a default standing in for each value
 * that is absent. The display name is settled before the prefix because the default prefix is
 * built from it.
 */
#include "nodes/log/log_settings.h"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::nodes::log {
namespace {

// Exact, case-sensitive names; anything else logs every row.
LogSampleMode parse_sample_mode(std::string_view text) {
  if (text == "first_n") return LogSampleMode::first_n;
  if (text == "every_n") return LogSampleMode::every_n;
  if (text == "random") return LogSampleMode::random;
  return LogSampleMode::all;
}

}  // namespace

LogSettings read_log_settings(const plan::NodeSpec& spec, std::string_view label) {
  LogSettings s;
  const json::Json& config = spec.config();
  if (config.is_object()) {
    auto it = config.find("displayName");
    if (it != config.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      s.display_name = it->get<std::string>();
    }
  }
  if (s.display_name.empty()) s.display_name = label.empty() ? std::string("Log") : std::string(label);
  // With no displayName and the label Audit, the default prefix is "[Audit]"; a logPrefix prop
  // replaces the whole text, brackets included.
  s.prefix = plan::read_prop_text(spec, "logPrefix", fmt::format("[{}]", s.display_name));
  s.enabled = plan::read_prop_bool(spec, "logEnabled", true);
  s.level = plan::read_prop_text(spec, "logLevel", "info");
  s.message_template = plan::read_prop_text(spec, "logTemplate", "");
  s.sample_mode = parse_sample_mode(plan::read_prop_text(spec, "sampleMode", "all"));
  // The lower bound keeps sample_n usable as a count or divisor: a sampleN of 0 is stored as 1,
  // while 25 stays 25.
  s.sample_n = std::max<std::uint64_t>(plan::read_prop_unsigned(spec, "sampleN", 10), 1);
  s.sample_pct = plan::read_prop_unsigned(spec, "samplePct", 10);
  s.show_row_num = plan::read_prop_bool(spec, "showRowNum", true);
  s.max_chars = plan::read_prop_unsigned(spec, "maxChars", 200);
  s.target = plan::read_prop_text(spec, "logTarget", "panel");
  return s;
}

}  // namespace velmora::nodes::log
