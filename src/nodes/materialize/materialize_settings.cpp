/*
 * Turns the node's props into settings, with defaults for absent ones, and checks the duplicate
 * policy separately so that the caller can report the error itself.
 */
#include "nodes/materialize/materialize_settings.h"

#include <fmt/format.h>

namespace velmora::nodes::materialize {

MaterializeSettings read_materialize_settings(const plan::NodeSpec& spec) {
  MaterializeSettings s;
  s.mode = plan::read_prop_text(spec, "matMode", "passthrough");
  s.name = plan::read_prop_text(spec, "matName", "");
  s.key_field = plan::read_prop_text(spec, "keyField", "");
  if (const json::Json* max = plan::get_prop(spec, "maxRows")) s.max_rows = plan::json_as_unsigned(*max);
  s.on_overflow = plan::read_prop_text(spec, "onOverflow", "error");
  s.on_duplicate = plan::read_prop_text(spec, "onDuplicate", "all");
  return s;
}

// Only this policy is checked: an overflow text other than "error" means truncation, and the mode
// is judged by run_materialize.
Result<void> check_materialize_settings(const MaterializeSettings& s) {
  const std::string& d = s.on_duplicate;
  if (d == "all" || d == "array" || d == "keep" || d == "overwrite" || d == "error") return {};
  return make_error(fmt::format("unknown duplicate policy '{}'", d));
}

}  // namespace velmora::nodes::materialize
