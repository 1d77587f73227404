/*
 * Parses `body` first and refuses the settings with the parser's message if that fails;
 * `sourceMode` is never an error, since any unknown text means flow.
 */
#include "nodes/script/script_settings.h"

#include <utility>

#include <fmt/format.h>

namespace velmora::nodes::script {

Result<ScriptSettings> read_script_settings(const plan::NodeSpec& spec) {
  ScriptSettings s;
  if (const json::Json* body = plan::get_prop(spec, "body")) {
    auto read = expr::parse_script_body(*body);
    if (!read) return make_error(fmt::format("invalid body: {}", read.error()));
    s.body = std::move(read).value();
  }
  s.generator = plan::read_prop_text(spec, "sourceMode", "flusso") == "genera";
  return s;
}

}  // namespace velmora::nodes::script
