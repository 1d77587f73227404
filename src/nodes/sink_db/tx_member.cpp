/*
 * Writes the rows of a sink node as a member of a declared transaction, over PostgreSQL or ODBC.
 * Both entry points join the transaction to get a branch, prepare the table (in a different
 * order), hand the rows to member_chunks with a write function for their database, and run the
 * post-SQL once the input has ended. The first error ends the member and is returned; committing
 * or rolling back the transaction as a whole is not done here. Row counts go back through the
 * caller's chunk_done after each successful chunk.
 */
#include "nodes/sink_db/tx_member.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/secrets.h"
#include "base/text.h"
#include "db/held_pg_connection.h"
#include "db/sql_write/statement_builders.h"
#include "db/sql_write/table_writer.h"
#include "nodes/sink_db/chunk_deadline.h"
#include "nodes/sink_db/sink_db_node.h"
#include "runtime/task_failure.h"
#include "runtime/timer.h"

namespace velmora::nodes::sink_db {

namespace sw = db::sql_write;
using engine::NodeClock;

namespace {

void member_stderr(const std::string& line) { diag::stderr_line(secrets::mask_secrets(line)); }

// Mirrors the steps of prepare_on: a step added there needs its condition here, or it is skipped
// when nothing else asks for preparation.
bool preparation_needed(const SinkDbConfig& c) {
  return c.drop_and_create || c.create_if_not_exists || c.mode == "truncate_insert" || !text::is_blank(c.pre_sql);
}

// Blocking, on the held connection.
Result<void> prepare_on(db::PgClientConnection& conn, const SinkDbConfig& c) {
  // The order is drop, create, pre-SQL, truncate: the pre-SQL can count on the new table, and rows
  // it puts into the target are removed again in truncate_insert mode.
  auto session = sw::make_postgres_session(conn);
  const std::string table = sw::qualified_table_name(c.table, c.schema);
  if (c.drop_and_create) {
    // CASCADE also drops objects that depend on the table, such as views, and the create step does
    // not bring them back. DDL is transactional in PostgreSQL, so a rollback of the transaction
    // does.
    const std::string drop = fmt::format("DROP TABLE IF EXISTS {} CASCADE", table);
    member_stderr(fmt::format("[tx][ddl] {}", drop));
    if (auto ok = session->execute_plain(drop); !ok) return make_error(fmt::format("DROP TABLE failed: {}", ok.error()));
  }
  if (c.drop_and_create || c.create_if_not_exists) {
    if (auto create = sw::build_create_table_sql(table, create_columns_of(c), true)) {
      member_stderr(fmt::format("[tx][ddl] CREATE TABLE {}", table));
      if (auto ok = session->execute_plain(*create); !ok)
        return make_error(fmt::format("CREATE TABLE failed: {}", ok.error()));
    }
  }
  if (auto ok = sw::run_sql_pieces(*session, c.pre_sql, "Pre-SQL"); !ok) return ok;
  // TRUNCATE is transactional in PostgreSQL too, so the old rows return if the transaction rolls
  // back.
  if (c.mode == "truncate_insert")
    if (auto ok = session->execute_plain(fmt::format("TRUNCATE TABLE {}", table)); !ok)
      return make_error(fmt::format("TRUNCATE failed: {}", ok.error()));
  return {};
}

// Blocking: one chunk between the member's savepoint and its release, or a rollback to it
// that undoes the chunk and leaves the transaction usable.
Result<std::uint64_t> write_chunk_on(db::PgClientConnection& conn, const SinkDbConfig& c, const std::string& savepoint,
                                     sw::TableWriteSpec& spec, const std::string& node_id) {
  auto session = sw::make_postgres_session(conn);
  // After a failed statement PostgreSQL refuses further work in the transaction until a rollback;
  // the savepoint limits that rollback to this chunk.
  if (auto ok = session->execute_plain("SAVEPOINT " + savepoint); !ok)
    return make_error(fmt::format("SAVEPOINT failed: {}", ok.error()));
  const std::uint64_t given = spec.rows.size();
  Result<sw::TableWriteResult> written = sw::write_records_in_transaction(*session, spec, sw::WriteClock::now());
  // The outcome picks the verb: for a savepoint sp_n1, success gives `RELEASE SAVEPOINT sp_n1` and
  // failure `ROLLBACK TO SAVEPOINT sp_n1`.
  const std::string end = fmt::format("{} SAVEPOINT {}", written ? "RELEASE" : "ROLLBACK TO", savepoint);
  if (auto ok = session->execute_plain(end); !ok) {
    member_stderr(fmt::format("[tx] {} failed: {}", end, ok.error()));
    // A failed release counts as a failed chunk. When the write itself failed, a failing rollback
    // is just logged, and the write error is returned below.
    if (written) return make_error(fmt::format("{} failed: {}", end, ok.error()));
  }
  if (!written) return std::move(written).take_error();
  if (c.batch_per_call) return written->written != 0 ? given : 0;
  return written->written;
}

// The arguments are held by value because the coroutine outlives the call that creates it; `done`
// is a bare pointer, so its target must live until the chunk has finished.
asio::awaitable<Result<void>> write_member_chunk(engine::TxBranch branch, std::shared_ptr<const SinkDbConfig> config,
                                                 std::string savepoint, std::string node_id,
                                                 std::vector<json::Json> records, MemberChunkDone* done) {
  const std::uint64_t rows = records.size();
  // std::function needs a copyable callable and write_chunk_on takes the spec by mutable
  // reference; a shared pointer serves both without copying the rows.
  auto spec = std::make_shared<sw::TableWriteSpec>(build_write_spec(*config, std::move(records), config->mode));
  std::function<Result<std::uint64_t>(db::PgClientConnection&)> work =
      [config, spec, savepoint, node_id](db::PgClientConnection& conn) {
        return write_chunk_on(conn, *config, savepoint, *spec, node_id);
      };
  auto writing = on_branch<std::uint64_t>(std::move(branch), std::move(work));
  Result<std::uint64_t> written = co_await std::move(writing);
  if (!written) {
    member_stderr(fmt::format("[tx] member {} failed (chunk rolled back, connection cleaned)", node_id));
    co_return std::move(written).take_error();
  }
  (*done)(rows, *written);
  co_return Result<void>();
}

using MemberChunkWrite = std::function<asio::awaitable<Result<void>>(std::vector<json::Json>)>;

// The member's rows in chunks of batchSize, or fewer once the flush interval has passed.
asio::awaitable<Result<void>> member_chunks(std::shared_ptr<const SinkDbConfig> config, engine::PortReceiver* input,
                                            MemberChunkWrite write) {
  std::vector<json::Json> chunk;
  // The write deadline of the open chunk: set from its first row and cleared on each write, so
  // later rows do not push it back.
  std::optional<NodeClock::time_point> due;
  engine::RowBatchReader reader(*input);
  for (bool ended = false; !ended;) {
    // A queued row wins over a due chunk.
    bool got = reader.try_next(ended);
    if (!got && !ended) {
      // Without a queued row there are three cases: a deadline ahead limits the wait to the time
      // left, no deadline means an open-ended wait, and a deadline already passed skips the wait
      // and falls through to the write below.
      if (due && NodeClock::now() < *due) {
        auto waiting = runtime::with_time_limit(reader.next(), *due - NodeClock::now());
        // No value means the time ran out: `ended` stays false and the overdue check writes the
        // chunk. A value of false means the input has ended.
        std::optional<bool> r = co_await std::move(waiting);
        if (r) {
          got = *r;
          ended = !*r;
        }
      } else if (!due) {
        auto waiting = reader.next();
        got = co_await std::move(waiting);
        ended = !got;
      }
    }
    for (plan::Row& row : reader.rows()) {
      chunk.push_back(build_write_record(*config, row));
      if (!due) due = flush_deadline(config->flush_interval_ms);
      // With a batch size of 3, seven rows read at once make two chunks of 3, and the seventh
      // stays until its deadline, more rows or the end of input.
      if (chunk.size() < config->batch_size) continue;
      due.reset();
      // std::exchange leaves a definite empty vector for the next rows. The write is awaited
      // before the loop goes on, so chunks go out one at a time and in input order.
      auto writing = write(std::exchange(chunk, {}));
      if (auto ok = co_await std::move(writing); !ok) co_return ok;
    }
    const bool overdue = due && NodeClock::now() >= *due;
    // The end of input writes what is left without waiting for the deadline; an input without rows
    // writes nothing.
    if ((overdue || ended) && !chunk.empty()) {
      due.reset();
      auto writing = write(std::exchange(chunk, {}));
      if (auto ok = co_await std::move(writing); !ok) co_return ok;
    } else if (overdue) {
      due.reset();
    }
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> write_odbc_member_chunk(engine::OdbcTxBranch branch,
                                                      std::shared_ptr<const SinkDbConfig> config, std::string node_id,
                                                      std::vector<json::Json> records, MemberChunkDone* done) {
  const std::uint64_t rows = records.size();
  auto writing = sw::write_table_rows_held(std::move(branch), build_write_spec(*config, std::move(records), config->mode),
                                           sw::WriteClock::now());
  Result<sw::TableWriteResult> written = co_await std::move(writing);
  if (!written) {
    member_stderr(fmt::format("[tx] member {} failed (ODBC)", node_id));
    co_return std::move(written).take_error();
  }
  (*done)(rows, config->batch_per_call ? (written->written != 0 ? rows : 0) : written->written);
  co_return Result<void>();
}

// The table of an ODBC member, prepared on a pool of one connection of its own.
asio::awaitable<Result<void>> prepare_odbc_member_table(std::shared_ptr<db::OdbcPool> pool,
                                                        std::shared_ptr<const SinkDbConfig> config) {
  if (!config->create_if_not_exists && !config->drop_and_create) co_return Result<void>();
  // A separate pool keeps the DDL off the transaction's connection, so the table changes are not
  // undone when the transaction rolls back.
  auto opening = db::open_odbc_pool(pool->connection_string_, pool->dialect(), pool->login_timeout_, 1);
  Result<std::shared_ptr<db::OdbcPool>> own = co_await std::move(opening);
  if (!own) co_return std::move(own).take_error();
  auto preparing = ensure_table_ddl(db::DbConnection(db::DbConnection::Variant(*own)), config.get());
  Result<void> prepared = co_await std::move(preparing);
  // The outcome is kept in `prepared` and returned after the close, so the pool is closed after a
  // failed preparation as well.
  auto closing = db::close_odbc_pool(*own);
  co_await std::move(closing);
  co_return prepared;
}

}  // namespace

// The name goes into the SAVEPOINT statements without quotes, so the node id is sanitized first.
std::string member_savepoint_name(std::string_view node_id) { return "sp_" + engine::sanitize_gid_part(node_id); }

asio::awaitable<Result<void>> prepare_table_in_transaction(engine::TxBranch branch,
                                                           std::shared_ptr<const SinkDbConfig> config) {
  if (!preparation_needed(*config)) co_return Result<void>();
  std::function<Result<void>(db::PgClientConnection&)> work = [config](db::PgClientConnection& conn) {
    return prepare_on(conn, *config);
  };
  auto running = on_branch<void>(std::move(branch), std::move(work));
  co_return co_await std::move(running);
}

// Runs on the branch, so its changes commit or roll back together with the rows. No savepoint
// surrounds it; an error goes back to the caller.
asio::awaitable<Result<void>> run_post_sql_in_transaction(engine::TxBranch branch,
                                                          std::shared_ptr<const SinkDbConfig> config) {
  if (text::is_blank(config->post_sql)) co_return Result<void>();
  std::function<Result<void>(db::PgClientConnection&)> work = [config](db::PgClientConnection& conn) {
    auto session = sw::make_postgres_session(conn);
    return sw::run_sql_pieces(*session, config->post_sql, "Post-SQL");
  };
  auto running = on_branch<void>(std::move(branch), std::move(work));
  co_return co_await std::move(running);
}

asio::awaitable<Result<void>> write_as_pg_member(const engine::NodeContext* ctx, db::DbConnection connection,
                                                 std::shared_ptr<const SinkDbConfig> config,
                                                 engine::PortReceiver* input, MemberChunkDone chunk_done) {
  std::shared_ptr<db::PgPool> pool = connection.postgres();
  if (!pool) co_return make_error("transactions: unsupported database for this path");
  if (!ctx->transactions)
    co_return make_error(fmt::format("transaction '{}' not declared in the lane", config->transaction_id));
  auto joining =
      engine::join_pg_transaction(ctx->transactions, config->transaction_id, config->node_resource_id, pool);
  Result<engine::TxBranch> branch = co_await std::move(joining);
  if (!branch) co_return std::move(branch).take_error();
  auto preparing = prepare_table_in_transaction(*branch, config);
  if (auto ok = co_await std::move(preparing); !ok) co_return ok;

  // One name serves all chunks: they run one after another, and each release removes the savepoint
  // before the next one is set.
  const std::string savepoint = member_savepoint_name(ctx->node_id());
  // `done` points at this coroutine's own parameter, which lives until the post-SQL has finished;
  // the write function must not be kept beyond that.
  MemberChunkWrite write = [branch = *branch, config, savepoint, node_id = ctx->node_id(),
                            done = &chunk_done](std::vector<json::Json> records) {
    return write_member_chunk(branch, config, savepoint, node_id, std::move(records), done);
  };
  auto chunks = member_chunks(config, input, std::move(write));
  if (auto ok = co_await std::move(chunks); !ok) co_return ok;
  auto posting = run_post_sql_in_transaction(*branch, config);
  co_return co_await std::move(posting);
}

asio::awaitable<Result<engine::OdbcTxBranch>> join_as_odbc_member(const engine::NodeContext* ctx,
                                                                   db::DbConnection connection,
                                                                   std::shared_ptr<const SinkDbConfig> config) {
  std::shared_ptr<db::OdbcPool> pool = connection.odbc();
  if (!pool) co_return make_error("transactions: unsupported database for this path");
  if (!ctx->transactions)
    co_return make_error(fmt::format("transaction '{}' not declared in the lane", config->transaction_id));
  // Comes before the join and the pre-SQL: run later, DDL from the separate connection could wait
  // on locks that this transaction holds itself.
  auto preparing = prepare_odbc_member_table(pool, config);
  if (auto ok = co_await std::move(preparing); !ok) co_return std::move(ok).take_error();
  auto joining =
      engine::join_odbc_transaction(ctx->transactions, config->transaction_id, config->node_resource_id, pool);
  Result<engine::OdbcTxBranch> branch = co_await std::move(joining);
  if (!branch) co_return branch;
  if (!text::is_blank(config->pre_sql)) {
    auto running = sw::run_labelled_sql_held(*branch, config->pre_sql, "Pre-SQL");
    if (auto ok = co_await std::move(running); !ok) co_return std::move(ok).take_error();
  }
  // Inside the transaction: TRUNCATE would commit on databases where it is DDL.
  if (config->mode == "truncate_insert") {
    auto emptying = sw::run_labelled_sql_held(
        *branch, "DELETE FROM " + sw::qualified_table_name(config->table, config->schema), "DELETE (truncate_insert)");
    if (auto ok = co_await std::move(emptying); !ok) co_return std::move(ok).take_error();
  }
  co_return branch;
}

asio::awaitable<Result<void>> run_odbc_member_post_sql(engine::OdbcTxBranch branch,
                                                       std::shared_ptr<const SinkDbConfig> config) {
  if (text::is_blank(config->post_sql)) co_return Result<void>();
  auto posting = sw::run_labelled_sql_held(std::move(branch), config->post_sql, "Post-SQL");
  co_return co_await std::move(posting);
}

asio::awaitable<Result<void>> write_as_odbc_member(const engine::NodeContext* ctx, db::DbConnection connection,
                                                   std::shared_ptr<const SinkDbConfig> config,
                                                   engine::PortReceiver* input, MemberChunkDone chunk_done) {
  // The branch comes back with the table ready, the pre-SQL run and, in truncate_insert mode, the
  // old rows deleted, so the chunks can follow at once.
  auto joining = join_as_odbc_member(ctx, std::move(connection), config);
  Result<engine::OdbcTxBranch> branch = co_await std::move(joining);
  if (!branch) co_return std::move(branch).take_error();
  MemberChunkWrite write = [branch = *branch, config, node_id = ctx->node_id(),
                            done = &chunk_done](std::vector<json::Json> records) {
    return write_odbc_member_chunk(branch, config, node_id, std::move(records), done);
  };
  auto chunks = member_chunks(config, input, std::move(write));
  if (auto ok = co_await std::move(chunks); !ok) co_return ok;
  auto posting = run_odbc_member_post_sql(*branch, config);
  co_return co_await std::move(posting);
}

}  // namespace velmora::nodes::sink_db
