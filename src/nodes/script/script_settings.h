#pragma once
// What a script node reads from its settings: its statements and whether it runs as a
// generator.
#include "base/result.h"
#include "expr/script_stmt.h"
#include "plan/node_spec.h"

namespace velmora::nodes::script {

struct ScriptSettings {
  expr::ScriptStmtList body;  // `body` absent: no statements
  bool generator = false;     // `sourceMode` exactly "genera" (trimmed); anything else: flow
};

// Refuses a `body` that is not a JSON array of statements (null and a text holding JSON
// included) with "invalid body: {}" and the reader's message.
Result<ScriptSettings> read_script_settings(const plan::NodeSpec& spec);

}  // namespace velmora::nodes::script
