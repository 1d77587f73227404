#pragma once
// The sink_http node: every input row becomes one HTTP request, in input order; the answers
// are dropped. Five failed rows are tolerated, the sixth fails the node. At the end of input it
// logs the counts and, with an output connected, sends one summary row.
#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"
#include "plan/row.h"

namespace velmora::nodes::sink_http {

asio::awaitable<Result<monitor::NodeStats>> run_sink_http(engine::NodeContext ctx, engine::NodePorts ports);

plan::Row build_http_summary_row(std::uint64_t sent, std::uint64_t errors, std::string_view url);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::sink_http
