/*
 * Parses the settings envelope into a node spec, then picks two text properties from it.
 */
#include "nodes/stop/stop_settings.h"

#include "plan/node_spec.h"

namespace velmora::nodes::stop {

StopSettings read_stop_settings(const json::Json& settings_json) {
  StopSettings s;
  auto spec = plan::read_node_spec(settings_json);
  if (!spec) return s;
  // The fallback "immediate" is not tested for itself: it simply compares unequal, giving false.
  s.after_input = plan::read_prop_text(*spec, "trigger", "immediate") == "after_input";
  s.message = plan::read_prop_text(*spec, "message", "");
  return s;
}

}  // namespace velmora::nodes::stop
