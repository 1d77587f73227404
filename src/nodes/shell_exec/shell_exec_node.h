#pragma once
// The shell_exec node: a command line run through /bin/sh once, or once per input row after
// the whole input has arrived, with its placeholders filled (values quoted for the shell), and
// its output turned into rows (lines, JSON, JSON Lines or one summary row per run).
//
// A run past timeoutSec is ended with its whole process group (SIGTERM, then SIGKILL after a
// grace) and reaped before the run is reported as timed out; a run whose wait is cancelled
// ends the same way at once. A command ended by a signal reports exit code -1.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::shell_exec {

asio::awaitable<Result<monitor::NodeStats>> run_shell_exec(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::shell_exec
