#pragma once
// The watchdog node: polls one HTTP endpoint and watches one response header. Gate holds its
// input until the header says the data is ready and then releases it; stream sends a row for
// every positive check; edge sends a row for every change of the matched state.
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"
#include "nodes/watchdog/watchdog_check.h"

namespace velmora::nodes::watchdog {

// One exchange with the endpoint; none when it got no answer (the warning is then logged).
asio::awaitable<std::optional<WatchdogCheck>> probe_watchdog_url(WatchdogProbe probe, const engine::NodeContext* ctx);

asio::awaitable<Result<monitor::NodeStats>> run_watchdog(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::watchdog
