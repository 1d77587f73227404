#pragma once
// The mail_sink node: once its input has ended it sends one e-mail per row, or one e-mail for
// all rows ("batch"), over SMTP, strictly one after the other, and reports how many were sent
// and how many failed in a log line, its statistics and one summary row.
#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"
#include "plan/row.h"

namespace velmora::nodes::mail_sink {

plan::Row build_mail_summary_row(std::string_view provider, std::uint64_t sent, std::uint64_t errors);

asio::awaitable<Result<monitor::NodeStats>> run_mail_sink(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::mail_sink
