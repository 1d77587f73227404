#pragma once
// The sink_db node: the rows of its input written to a database table in chunks (by batch
// size, or when the first row of a chunk has waited the flush interval), in one of the write
// modes or through the designer's own statement.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "db/db_connection.h"
#include "engine/node_kind.h"
#include "monitor/node_stats.h"
#include "nodes/sink_db/sink_db_settings.h"

namespace velmora::nodes::sink_db {

// A node naming a transaction (transactionId) reports itself to it once per run, whatever its
// path, as a finished member that failed or not.
asio::awaitable<Result<monitor::NodeStats>> run_sink_db(engine::NodeContext ctx, engine::NodePorts ports);

// Creates or drops and re-creates the table as the settings ask; nothing without either flag.
asio::awaitable<Result<void>> ensure_table_ddl(db::DbConnection connection, const SinkDbConfig* config);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::sink_db
