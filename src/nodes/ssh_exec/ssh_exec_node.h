#pragma once
// The ssh_exec node: a command run on a remote host over SSH once, or once per input row after
// the whole input has arrived, with its placeholders filled (values quoted for a POSIX shell on
// the remote side), and its output turned into rows. Each run has its own connection; the host
// key is always checked against ~/.ssh/known_hosts, whatever knownHostsCheck says. timeoutSec
// bounds each run (0: no limit); a run whose wait is cancelled closes its connection at once.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::ssh_exec {

asio::awaitable<Result<monitor::NodeStats>> run_ssh_exec(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::ssh_exec
