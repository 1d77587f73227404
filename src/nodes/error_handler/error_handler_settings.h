#pragma once
// What an error_handler node reads from its settings: its rules, in order.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velmora::nodes::error_handler {

struct ErrorRule {
  std::string match_type;
  std::string match_value;
  std::string action;
};

struct ErrorHandlerSettings {
  std::vector<ErrorRule> rules;
};

// The rules from their JSON text (an array of objects, or of arrays of up to three texts in
// the order matchType, matchValue, action). Any fault in the text gives no rules at all.
std::vector<ErrorRule> parse_error_rules(std::string_view text);

// The prop `rules`, a JSON text ("[]" when absent or not a text). Never refuses: an envelope
// that cannot be read gives no rules.
ErrorHandlerSettings read_error_handler_settings(const json::Json& settings_json);

}  // namespace velmora::nodes::error_handler
