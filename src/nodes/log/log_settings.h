#pragma once
// What a log node reads from its settings: the label its events carry, the prefix, level and
// target of its messages, the template that shapes them, and the rule that picks the rows.
#include <cstdint>
#include <string>
#include <string_view>

#include "plan/node_spec.h"

namespace velmora::nodes::log {

enum class LogSampleMode { all, first_n, every_n, random };

struct LogSettings {
  std::string display_name;
  std::string prefix;
  bool enabled = true;
  std::string level = "info";
  std::string message_template;  // empty: the JSON form
  LogSampleMode sample_mode = LogSampleMode::all;
  std::uint64_t sample_n = 10;  // never 0
  std::uint64_t sample_pct = 10;
  bool show_row_num = true;
  std::uint64_t max_chars = 200;  // 0: no limit
  std::string target = "panel";
};

// Every setting is a prop except the display name: the config's `displayName` when it is a
// non-empty JSON string, else the label, else "Log". Never refuses: a value it cannot use
// gives the default.
LogSettings read_log_settings(const plan::NodeSpec& spec, std::string_view label);

}  // namespace velmora::nodes::log
