#pragma once
// What a stop node reads from its settings: when it fires and the operator's reason.
#include <string>

#include "base/json.h"

namespace velmora::nodes::stop {

struct StopSettings {
  bool after_input = false;  // `trigger` exactly "after_input"; anything else fires at the first row
  std::string message;       // `message`, trimmed
};

// From the settings envelope. Never refuses: an envelope that cannot be read gives the
// defaults, so the node stops at the first row without a message.
StopSettings read_stop_settings(const json::Json& settings_json);

}  // namespace velmora::nodes::stop
