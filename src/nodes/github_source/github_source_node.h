#pragma once
// The github_source node: one listing of the repository host's REST API (an owner's
// repositories, a repository's issues or its commits) read page by page, one row per item; in
// mode per_row one listing per input row, each row tagged with its target.
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/http_client.h"
#include "engine/node_kit.h"
#include "monitor/node_stats.h"
#include "nodes/github_source/github_listing.h"

namespace velmora::nodes::github_source {

// Every page of one target's listing, the rows sent to the output as each page arrives (only
// counted without an output); the rows produced.
asio::awaitable<Result<std::uint64_t>> run_github_source(GithubTarget target, connectors::HttpClient* client,
                                                        engine::RowBatchWriter* output, const engine::NodeContext* ctx);

asio::awaitable<Result<monitor::NodeStats>> run_github_source_node(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::github_source
