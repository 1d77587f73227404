#pragma once
// Master-detail pass-through as a member of a lane transaction: the masters of a chunk are
// looked up and written on the transaction's held connection (on PostgreSQL between the
// member's savepoint and its release), and the chunk's enriched rows go downstream only once
// the chunk is written; a failed chunk sends none of its rows on and fails the member.
#include <memory>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "db/db_connection.h"
#include "engine/node_kit.h"
#include "nodes/sink_db/master_detail.h"
#include "nodes/sink_db/sink_db_settings.h"

namespace velmora::nodes::sink_db {

// Join, table preparation, the chunks, Post-SQL. The caller records the member's outcome.
asio::awaitable<Result<void>> run_master_detail_pg_member(const engine::NodeContext* ctx, db::DbConnection conn,
                                                          std::shared_ptr<const SinkDbConfig> config,
                                                          engine::PortReceiver* input, engine::PortSender* output,
                                                          engine::NodeClock::time_point start,
                                                          MasterDetailCounts* counts);

// The master-detail path of the node: as a member of its transaction (transactionId set, on
// PostgreSQL), else row by row outside transactions (run_master_detail_write).
asio::awaitable<Result<void>> run_master_detail(const engine::NodeContext* ctx, db::DbConnection conn,
                                                std::shared_ptr<const SinkDbConfig> config, engine::PortReceiver* input,
                                                engine::PortSender* output, engine::NodeClock::time_point start,
                                                MasterDetailCounts* counts);

}  // namespace velmora::nodes::sink_db
