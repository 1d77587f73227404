/*
 * Decodes the rules in two steps, first the node's envelope and then the JSON text held in its
 * "rules" prop, and answers a failure in either with an empty rule list rather than an error.
 */
#include "nodes/error_handler/error_handler_settings.h"

#include <array>
#include <utility>

#include "plan/node_spec.h"
#include "plan/struct_reader.h"

namespace velmora::nodes::error_handler {
namespace {

// The table order is also the position of each text when a rule is written as an array.
Result<ErrorRule> read_rule(json::PullReader& reader) {
  static constexpr std::array<plan::MemberReader<ErrorRule>, 3> members{{
      {"matchType", false, plan::text_member<ErrorRule, &ErrorRule::match_type>},
      {"matchValue", false, plan::text_member<ErrorRule, &ErrorRule::match_value>},
      {"action", false, plan::text_member<ErrorRule, &ErrorRule::action>},
  }};
  static constexpr plan::RecordNames names{"struct ErrorRule", "struct ErrorRule with 3 elements"};
  return plan::read_record<ErrorRule>(reader, names, members);
}

}  // namespace

std::vector<ErrorRule> parse_error_rules(std::string_view text) {
  json::PullReader reader(text);
  auto rules = plan::read_list<ErrorRule, read_rule>(reader);
  // All or nothing: if the third rule is faulty, the two read before it are dropped too.
  if (!rules || !reader.finish()) return {};
  return std::move(*rules);
}

ErrorHandlerSettings read_error_handler_settings(const json::Json& settings_json) {
  ErrorHandlerSettings s;
  auto spec = plan::read_node_spec(settings_json);
  if (!spec) return s;
  s.rules = parse_error_rules(plan::read_prop_text(*spec, "rules", "[]"));
  return s;
}

}  // namespace velmora::nodes::error_handler
