#pragma once
// sink_db as a member of a lane transaction on PostgreSQL or ODBC: everything it runs (table
// preparation, Pre-SQL, truncation, the chunks, Post-SQL) goes through the connection the
// transaction holds for its resource, so the lane end commits or rolls it back as one.
#include <cstdint>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "db/db_connection.h"
#include "db/held_pg_connection.h"
#include "engine/node_kit.h"
#include "engine/tx_registry.h"
#include "nodes/sink_db/sink_db_settings.h"
#include "runtime/task_failure.h"

namespace velmora::nodes::sink_db {

// Work on the held connection; a crashed job fails the step like a statement would.
template <class T>
asio::awaitable<Result<T>> on_branch(engine::TxBranch branch, std::function<Result<T>(db::PgClientConnection&)> work) {
  try {
    auto running = db::run_on_held_pg<T>(std::move(branch), std::move(work));
    Result<T> done = co_await std::move(running);
    co_return done;
  } catch (const runtime::TaskPanic& e) {
    co_return Result<T>(make_error(e.what()));
  }
}

// DROP (dropAndCreate), CREATE, Pre-SQL and TRUNCATE (truncate_insert) inside the transaction,
// under the branch lock for the whole step; the connection is not touched when there is
// nothing to do.
asio::awaitable<Result<void>> prepare_table_in_transaction(engine::TxBranch branch,
                                                           std::shared_ptr<const SinkDbConfig> config);

// The Post-SQL pieces inside the transaction; "Post-SQL failed: {}".
asio::awaitable<Result<void>> run_post_sql_in_transaction(engine::TxBranch branch,
                                                          std::shared_ptr<const SinkDbConfig> config);

// "sp_" and the node id with every character but letters, digits and "_" made "_".
std::string member_savepoint_name(std::string_view node_id);

// What one written chunk adds: the rows it held and the rows the writer reports as written.
using MemberChunkDone = std::function<void(std::uint64_t rows, std::uint64_t written)>;

// The PostgreSQL member path: join, prepare, the chunks (each between its own savepoint and
// its release, or a rollback to it), Post-SQL. The caller records the member's outcome.
asio::awaitable<Result<void>> write_as_pg_member(const engine::NodeContext* ctx, db::DbConnection connection,
                                                 std::shared_ptr<const SinkDbConfig> config,
                                                 engine::PortReceiver* input, MemberChunkDone chunk_done);

// The ODBC member's steps before its rows: the table prepared outside the transaction, on a
// connection of its own that commits at once (ODBC DDL may not be transactional); then join,
// Pre-SQL and "DELETE FROM" for truncate_insert on the held connection.
asio::awaitable<Result<engine::OdbcTxBranch>> join_as_odbc_member(const engine::NodeContext* ctx,
                                                                   db::DbConnection connection,
                                                                   std::shared_ptr<const SinkDbConfig> config);

// The ODBC member's Post-SQL on the held connection; "Post-SQL failed: {}".
asio::awaitable<Result<void>> run_odbc_member_post_sql(engine::OdbcTxBranch branch,
                                                       std::shared_ptr<const SinkDbConfig> config);

// The ODBC member path: the table prepared outside the transaction, on a connection of its own
// that commits at once (ODBC DDL may not be transactional); then join, Pre-SQL, "DELETE FROM"
// for truncate_insert, the chunks and Post-SQL on the held connection, each locking it for
// that one step. The caller records the member's outcome.
asio::awaitable<Result<void>> write_as_odbc_member(const engine::NodeContext* ctx, db::DbConnection connection,
                                                   std::shared_ptr<const SinkDbConfig> config,
                                                   engine::PortReceiver* input, MemberChunkDone chunk_done);

}  // namespace velmora::nodes::sink_db
