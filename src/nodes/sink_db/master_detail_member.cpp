/*
 * Writes master rows in chunks as a member of a lane transaction and sends them on with their
 * keys. run_master_detail picks the route: the row-by-row write without a transaction id, the ODBC
 * member, or the PostgreSQL member. Both members join the transaction first, then hand
 * run_master_chunks a function that writes one chunk, and run Post-SQL after the last chunk. For
 * every record that function tries the identity map, then in insert mode the table, then a write
 * of its own. One identity map serves all chunks of a member, so a master repeated in a later
 * chunk can reuse its key.
 */
#include "nodes/sink_db/master_detail_member.h"

#include <utility>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/secrets.h"
#include "db/held_pg_connection.h"
#include "db/sql_write/statement_builders.h"
#include "db/sql_write/table_writer.h"
#include "nodes/sink_db/row_chunks.h"
#include "nodes/sink_db/tx_member.h"

namespace velmora::nodes::sink_db {

namespace sw = db::sql_write;

namespace {

// What one chunk gives back. Every path that handles a record successfully must add exactly one
// key, because run_master_chunks pairs keys and rows by index.
struct MasterChunk {
  std::vector<plan::Value> keys;  // one per record, in order
  std::uint64_t written = 0;
  std::uint32_t writes = 0;
};

// Blocking: each record's key from the map, from the table (insert mode), or from its own
// write; the first failure stops the chunk.
// The steps of one master shared by the PostgreSQL chunk (one blocking job under the branch
// lock) and the ODBC chunk (one held-connection call per lookup and write).

// A hit of the identity map: the key goes with the record and nothing is written. `natural`
// gets the record's natural key for what follows.
bool take_mapped_key(IdentityMap* map, const json::Json& record, std::string& natural, MasterChunk& done) {
  // Without a map `natural` stays empty, and the later steps don't use it.
  if (!map) return false;
  natural = map->natural_key(record);
  const plan::Value* hit = map->find(natural);
  // The hit has already added the record's key, so on true the caller must go straight to the next
  // record.
  if (hit) done.keys.push_back(*hit);
  return hit != nullptr;
}

// A master found in the table by its hash-key values.
void take_found_key(IdentityMap& map, const std::string& natural, json::Json found, MasterChunk& done) {
  plan::Value key = plan::value_from_json(std::move(found));
  // Remembered before the key is moved into the chunk; the other order would store a moved-from
  // value.
  map.remember(natural, key);
  done.keys.push_back(std::move(key));
}

// A master written: its key (Null when none came back) is remembered under its natural key.
void take_written_key(IdentityMap* map, const std::string& natural, sw::TableWriteResult& written,
                      MasterChunk& done) {
  done.written += written.written;
  // Counts the write itself, even when it stored no row and `written` grew by 0.
  ++done.writes;
  if (written.generated_keys.empty()) {
    // The null holds the record's place so that later keys stay in line with their rows. Nothing
    // enters the map here, so the same natural key coming again is tried afresh.
    done.keys.push_back(plan::Value::null());
    return;
  }
  plan::Value key = plan::value_from_json(std::move(written.generated_keys.front()));
  if (map) map->remember(natural, key);
  done.keys.push_back(std::move(key));
}

// Example in insert mode, with a new map and a table without these masters: natural keys [1], [2],
// [1] write the first two, say with generated keys 10 and 11, and take the third from the map. The
// chunk then has keys 10, 11, 10, with `written` and `writes` both 2.
Result<void> write_masters_on(sw::StatementSession& session, const SinkDbConfig& config, std::vector<json::Json>& records,
                              IdentityMap* map, MasterChunk& done) {
  for (json::Json& record : records) {
    std::string natural;
    if (take_mapped_key(map, record, natural, done)) continue;
    if (map && config.mode == "insert") {
      auto query = identity_lookup_of(config, record);
      if (!query) return std::move(query).take_error();
      // Asked on the session that also writes, so it sees masters written earlier in the same
      // transaction and not yet committed.
      auto found = session.query_first_value(query->sql, query->values);
      if (!found) return make_error(fmt::format("identity map lookup failed: {}", found.error()));
      if (*found) {
        take_found_key(*map, natural, std::move(**found), done);
        continue;
      }
    }
    // The record is moved into the spec, so the vector can't be used to write the chunk a second
    // time.
    sw::TableWriteSpec spec = single_master_spec(config, std::move(record));
    auto written = sw::write_records_in_transaction(session, spec, sw::WriteClock::now());
    if (!written) return std::move(written).take_error();
    take_written_key(map, natural, *written, done);
  }
  return {};
}

// Blocking, under the branch lock: the chunk between the member's savepoint and its release,
// or a rollback to it.
Result<MasterChunk> write_master_chunk_on(db::PgClientConnection& conn, const SinkDbConfig& config,
                                          const std::string& savepoint, std::vector<json::Json>& records,
                                          IdentityMap* map) {
  auto session = sw::make_postgres_session(conn);
  // After a failed statement PostgreSQL refuses further work in the transaction until a rollback;
  // the savepoint lets this chunk be undone while the work before it stays.
  if (auto ok = session->execute_plain("SAVEPOINT " + savepoint); !ok)
    return make_error(fmt::format("SAVEPOINT failed: {}", ok.error()));
  MasterChunk done;
  // The map is not rolled back with the chunk: after a failure it may hold keys of masters that no
  // longer exist. It must not serve another chunk then, which holds because run_master_chunks
  // stops at the first failure.
  Result<void> wrote = write_masters_on(*session, config, records, map, done);
  // For a savepoint s this is RELEASE SAVEPOINT s after success, which keeps the writes as part of
  // the open transaction, or ROLLBACK TO SAVEPOINT s after a failure.
  const std::string end = fmt::format("{} SAVEPOINT {}", wrote ? "RELEASE" : "ROLLBACK TO", savepoint);
  if (auto ok = session->execute_plain(end); !ok) {
    diag::stderr_line(secrets::mask_secrets(fmt::format("[tx] {} failed: {}", end, ok.error())));
    // A failed release fails the chunk. When the write had failed already, a failed rollback is
    // only logged and the write's own error goes up, as that is the cause.
    if (wrote) return make_error(fmt::format("{} failed: {}", end, ok.error()));
  }
  if (!wrote) return std::move(wrote).take_error();
  return done;
}

asio::awaitable<Result<MasterChunk>> write_master_chunk(engine::TxBranch branch,
                                                        std::shared_ptr<const SinkDbConfig> config,
                                                        std::string savepoint, std::string node_id,
                                                        std::vector<json::Json> records,
                                                        std::shared_ptr<IdentityMap> map) {
  // Shared ownership keeps the records alive for the job and lets the function object be copied
  // without copying them. It also gives the job write access, which it needs to move the records
  // out.
  auto owned = std::make_shared<std::vector<json::Json>>(std::move(records));
  std::function<Result<MasterChunk>(db::PgClientConnection&)> work =
      [config, savepoint, owned, map](db::PgClientConnection& conn) {
        return write_master_chunk_on(conn, *config, savepoint, *owned, map.get());
      };
  auto running = on_branch<MasterChunk>(std::move(branch), std::move(work));
  Result<MasterChunk> done = co_await std::move(running);
  // Names only the node; the error itself goes up to the caller.
  if (!done)
    diag::stderr_line(secrets::mask_secrets(fmt::format("[tx] master-detail {} failed (chunk rolled back)", node_id)));
  co_return done;
}

}  // namespace

namespace {

// Writes one chunk's records and gives their keys; a failure has said its own line.
using MasterChunkWrite = std::function<asio::awaitable<Result<MasterChunk>>(std::vector<json::Json>)>;

// The chunks of a member: each written as a whole, then its enriched rows sent on in order. A
// closed downstream ends the reading as the end of input would.
asio::awaitable<Result<void>> run_master_chunks(const engine::NodeContext* ctx, const SinkDbConfig& config,
                                                engine::PortReceiver* input, engine::PortSender* output,
                                                engine::NodeClock::time_point start, MasterDetailCounts* counts,
                                                const MasterChunkWrite& write) {
  // The config and the write function are borrowed; both members keep them in their own frames
  // until this loop ends.
  engine::RowProgressThrottle progress(start, engine::NodeClock::now());
  // The batch size and the flush interval shape the chunks, and with them how much one PostgreSQL
  // savepoint covers.
  RowChunks chunks(*input, config.batch_size, config.flush_interval_ms);
  std::vector<plan::Row> rows;
  for (bool downstream_open = true; downstream_open;) {
    auto gathering = chunks.next(rows);
    if (!co_await std::move(gathering)) break;
    counts->rows_in += rows.size();
    std::vector<json::Json> records;
    records.reserve(rows.size());
    // The rows are kept beside their records, since the enriched copies are made from them after
    // the write.
    for (const plan::Row& row : rows) records.push_back(build_write_record(config, row));
    auto writing = write(std::move(records));
    Result<MasterChunk> done = co_await std::move(writing);
    // None of a failed chunk's rows go on and its counts are not added, though rows of earlier
    // chunks have already been sent.
    if (!done) co_return std::move(done).take_error();
    counts->rows_out += done->written;
    counts->writes += done->writes;
    // The chunk is written (on PostgreSQL its savepoint released): only now do its rows go on.
    if (output) {
      engine::RowBatch enriched;
      enriched.reserve(rows.size());
      // Row i takes key i: with keys 10, 11, 10 the first and third rows carry the same master
      // key.
      for (std::size_t i = 0; i < rows.size(); ++i)
        enriched.push_back(enriched_row(rows[i], config, std::move(done->keys[i])));
      auto sending = engine::send_batch(std::move(enriched), *output);
      // A closed downstream ends the loop but not the member: the chunk just written stays, and
      // the caller still runs Post-SQL.
      downstream_open = co_await std::move(sending) == engine::SendStatus::sent;
    }
    progress.after_row(ctx->source, counts->rows_in, counts->rows_out, 0);
  }
  co_return Result<void>();
}

// An ODBC chunk: the held connection is taken for each lookup and each write, with no
// savepoint around the chunk (a failure fails the member, and the lane end rolls it back).
asio::awaitable<Result<MasterChunk>> write_odbc_master_chunk(engine::OdbcTxBranch branch,
                                                             std::shared_ptr<const SinkDbConfig> config,
                                                             std::string node_id, std::vector<json::Json> records,
                                                             std::shared_ptr<IdentityMap> map) {
  // Handed over only when the whole chunk succeeds. If the third master fails, the first two stay
  // written in the open transaction but don't reach the counts.
  MasterChunk done;
  for (json::Json& record : records) {
    std::string natural;
    if (take_mapped_key(map.get(), record, natural, done)) continue;
    if (map && config->mode == "insert") {
      auto query = identity_lookup_of(*config, record);
      if (!query) co_return std::move(query).take_error();
      // Each call gets its own copy of the branch, which the later lookups and writes need again.
      auto looking = sw::lookup_identity_odbc_held(branch, std::move(query->sql), std::move(query->values));
      Result<std::optional<json::Json>> found = co_await std::move(looking);
      if (!found) co_return std::move(found).take_error();
      if (*found) {
        take_found_key(*map, natural, std::move(**found), done);
        continue;
      }
    }
    auto writing = sw::write_table_rows_held(branch, single_master_spec(*config, std::move(record)),
                                             sw::WriteClock::now());
    Result<sw::TableWriteResult> written = co_await std::move(writing);
    if (!written) {
      diag::stderr_line(secrets::mask_secrets(fmt::format("[tx] master-detail {} failed (ODBC)", node_id)));
      co_return std::move(written).take_error();
    }
    take_written_key(map.get(), natural, *written, done);
  }
  co_return done;
}

// Null without hash-key columns, and then every record is written. Shared, because the write
// function and each chunk's job hold it together.
std::shared_ptr<IdentityMap> identity_map_of(const SinkDbConfig& config) {
  if (auto m = IdentityMap::for_settings(config)) return std::make_shared<IdentityMap>(std::move(*m));
  return nullptr;
}

asio::awaitable<Result<void>> run_master_detail_odbc_member(const engine::NodeContext* ctx, db::DbConnection conn,
                                                            std::shared_ptr<const SinkDbConfig> config,
                                                            engine::PortReceiver* input, engine::PortSender* output,
                                                            engine::NodeClock::time_point start,
                                                            MasterDetailCounts* counts) {
  auto joining = join_as_odbc_member(ctx, std::move(conn), config);
  Result<engine::OdbcTxBranch> branch = co_await std::move(joining);
  if (!branch) co_return std::move(branch).take_error();
  std::shared_ptr<IdentityMap> map = identity_map_of(*config);
  // The lambda takes a copy of the branch, so the one joined above remains for Post-SQL.
  MasterChunkWrite write = [branch = *branch, config, node_id = ctx->node_id(), map](std::vector<json::Json> records) {
    return write_odbc_master_chunk(branch, config, node_id, std::move(records), map);
  };
  auto chunks = run_master_chunks(ctx, *config, input, output, start, counts, write);
  // A failed chunk returns here, so Post-SQL is not run after it.
  if (auto ok = co_await std::move(chunks); !ok) co_return ok;
  auto posting = run_odbc_member_post_sql(*branch, config);
  co_return co_await std::move(posting);
}

}  // namespace

asio::awaitable<Result<void>> run_master_detail_pg_member(const engine::NodeContext* ctx, db::DbConnection conn,
                                                          std::shared_ptr<const SinkDbConfig> config,
                                                          engine::PortReceiver* input, engine::PortSender* output,
                                                          engine::NodeClock::time_point start,
                                                          MasterDetailCounts* counts) {
  std::shared_ptr<db::PgPool> pool = conn.postgres();
  // This path needs a PostgreSQL pool; a connection without one is turned down before anything is
  // joined or read.
  if (!pool) co_return make_error("transactions: unsupported database for this path");
  if (!ctx->transactions)
    co_return make_error(fmt::format("transaction '{}' not declared in the lane", config->transaction_id));
  auto joining = engine::join_pg_transaction(ctx->transactions, config->transaction_id, config->node_resource_id, pool);
  Result<engine::TxBranch> branch = co_await std::move(joining);
  if (!branch) co_return std::move(branch).take_error();
  // Comes after the join, so that the preparation belongs to the same transaction as the masters,
  // and before the first row is read.
  auto preparing = prepare_table_in_transaction(*branch, config);
  if (auto ok = co_await std::move(preparing); !ok) co_return ok;

  std::shared_ptr<IdentityMap> map = identity_map_of(*config);
  // One savepoint name serves all chunks of the node. They run one after another, so a chunk's
  // savepoint is released before the next one sets it again.
  MasterChunkWrite write = [branch = *branch, config, savepoint = member_savepoint_name(ctx->node_id()),
                            node_id = ctx->node_id(), map](std::vector<json::Json> records) {
    return write_master_chunk(branch, config, savepoint, node_id, std::move(records), map);
  };
  auto chunks = run_master_chunks(ctx, *config, input, output, start, counts, write);
  if (auto ok = co_await std::move(chunks); !ok) co_return ok;
  // Runs on the same branch after the last chunk, so it sees the masters written there.
  auto posting = run_post_sql_in_transaction(*branch, config);
  co_return co_await std::move(posting);
}

asio::awaitable<Result<void>> run_master_detail(const engine::NodeContext* ctx, db::DbConnection conn,
                                                std::shared_ptr<const SinkDbConfig> config, engine::PortReceiver* input,
                                                engine::PortSender* output, engine::NodeClock::time_point start,
                                                MasterDetailCounts* counts) {
  // The key column reaches the lookup's SELECT list as it is written.
  if (auto ok = sw::validate_column_name(config->generated_key.source_db_column, config->dialect); !ok)
    co_return make_error(fmt::format("sink_db {}: {}", ctx->node_id(), ok.error()));
  // ODBC is sorted out first; every other connection with a transaction id goes to the PostgreSQL
  // member, which checks for its pool.
  if (!config->transaction_id.empty() && conn.odbc()) {
    auto member = run_master_detail_odbc_member(ctx, std::move(conn), config, input, output, start, counts);
    co_return co_await std::move(member);
  }
  if (!config->transaction_id.empty()) {
    auto member = run_master_detail_pg_member(ctx, std::move(conn), config, input, output, start, counts);
    co_return co_await std::move(member);
  }
  // The plain pointer stays valid because this coroutine holds the shared config until the write
  // has ended.
  auto writing = run_master_detail_write(ctx, std::move(conn), config.get(), input, output, start, counts);
  co_return co_await std::move(writing);
}

}  // namespace velmora::nodes::sink_db
