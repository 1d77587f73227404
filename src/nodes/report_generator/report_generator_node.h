#pragma once
// The report_generator node: the whole input flow becomes one report (an HTML document or an
// xlsx workbook in base64), sent as a single row for a downstream node to store or send.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"

namespace velmora::nodes::report_generator {

asio::awaitable<Result<monitor::NodeStats>> run_report_generator(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::report_generator
