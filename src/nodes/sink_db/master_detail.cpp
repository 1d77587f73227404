/*
 * Takes master rows one by one, finds or creates the key of each, and sends the row on with that
 * key in its output field. run_master_detail_write drives the loop: it builds a record, tries the
 * identity map, and leaves a miss to handle_new_master, which may ask the table and otherwise
 * writes the row and reads its key back. The table is prepared before the first row and Post-SQL
 * runs after the last. The lookup query, the write spec and the enriched row come from helpers
 * that master_detail_member.cpp uses too.
 */
#include "nodes/sink_db/master_detail.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "db/sql_write/statement_builders.h"
#include "db/sql_write/table_writer.h"
#include "nodes/sink_db/sink_db_node.h"

namespace velmora::nodes::sink_db {

namespace sw = db::sql_write;

std::optional<IdentityMap> IdentityMap::for_settings(const SinkDbConfig& config) {
  if (config.hash_key_columns.empty()) return std::nullopt;
  IdentityMap map;
  map.columns_ = config.hash_key_columns;
  return map;
}

// Values keep their JSON type and column order: with columns a and b, the record {"a":1} gives
// [1,null], while {"a":"1"} gives ["1",null], a different master. A missing member and an explicit
// null give the same key, and a record that is not an object gives nulls throughout.
std::string IdentityMap::natural_key(const json::Json& record) const {
  json::Json key = json::Json::array();
  for (const std::string& column : columns_) {
    auto it = record.is_object() ? record.find(column) : record.end();
    key.push_back(it == record.end() ? json::Json() : *it);
  }
  return json::to_compact(key);
}

// The pointer leads into the map's own entry, so callers copy the value before they pass it on.
const plan::Value* IdentityMap::find(const std::string& natural_key) const {
  auto it = keys_.find(natural_key);
  return it == keys_.end() ? nullptr : &it->second;
}

void IdentityMap::remember(const std::string& natural_key, const plan::Value& key) { keys_.try_emplace(natural_key, key); }

sw::TableWriteSpec single_master_spec(const SinkDbConfig& config, json::Json record) {
  const std::string& key_column = config.generated_key.source_db_column;
  // Whatever value the row brought for the key column is overwritten here.
  if (config.key_has_own_db_function && record.is_object()) record[key_column] = json::Json();
  std::vector<json::Json> one;
  one.push_back(std::move(record));
  // Truncation belongs to the one preparation before the rows, so with truncate_insert every
  // master is written as a plain insert.
  sw::TableWriteSpec spec =
      build_write_spec(config, {}, config.mode == "truncate_insert" ? std::string("insert") : config.mode);
  spec.rows = std::move(one);
  spec.row_count = 1;
  spec.generated_key_column = key_column;
  spec.custom_sql.reset();
  spec.include_columns.reset();
  // Pre-SQL and Post-SQL run once around the whole input; left in the spec, they would go along
  // with every single master.
  spec.pre_sql.reset();
  spec.post_sql.reset();
  return spec;
}

Result<sw::IdentityLookup> identity_lookup_of(const SinkDbConfig& config, const json::Json& record) {
  return sw::build_identity_lookup_query(config.dialect, config.table, config.schema, config.hash_key_columns,
                                         config.generated_key.source_db_column, record, config.db_functions);
}

// Three outcomes: an error, an empty optional when the table has no such master, or its key. The
// config and the record are borrowed and must outlive the wait.
asio::awaitable<Result<std::optional<plan::Value>>> look_up_master(db::DbConnection conn, const SinkDbConfig* config,
                                                                   const json::Json* record) {
  auto query = identity_lookup_of(*config, *record);
  if (!query) co_return std::move(query).take_error();
  Result<std::optional<json::Json>> found = std::optional<json::Json>();
  if (conn.odbc()) {
    // ODBC drivers convert text parameters to the column's type themselves.
    auto asking = sw::lookup_identity_odbc(std::move(conn), std::move(query->sql), std::move(query->values));
    found = co_await std::move(asking);
    if (!found) co_return std::move(found).take_error();
  } else {
    // The values go in typed, as the dialect's writer binds them: an integer key column
    // compared with a text parameter would fail on PostgreSQL.
    auto asking = sw::query_first_value(std::move(conn), std::move(query->sql), std::move(query->values));
    found = co_await std::move(asking);
    if (!found) co_return make_error(fmt::format("identity map lookup failed: {}", found.error()));
  }
  if (!*found) co_return std::optional<plan::Value>();
  co_return std::optional<plan::Value>(plan::value_from_json(std::move(**found)));
}

plan::Row enriched_row(const plan::Row& row, const SinkDbConfig& config, plan::Value key) {
  plan::Row copy = row;
  plan::set_row_field(copy, config.generated_key.output_field_name, std::move(key));
  return copy;
}

void announce_master_detail(const engine::NodeContext& ctx, bool has_output) {
  // A warning and not an error: the masters are still written when there is no output.
  if (!has_output)
    monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0,
                           "[sink_db] master-detail active but no downstream node: the enriched rows go nowhere",
                           "panel");
  monitor::emit_node_log(ctx.source, ctx.label(), "info", 0,
                         "[sink_db] master-detail: row-by-row write (reduced performance)", "panel");
}

namespace {

// The key of a master the identity map does not know: from the table (insert mode only), or
// written now.
struct MasterOutcome {
  // Empty when a write gave no key back; the row then goes on with null in its output field. A key
  // found in the table comes with `written` still false.
  std::optional<plan::Value> key;
  bool written = false;
};

asio::awaitable<Result<MasterOutcome>> handle_new_master(db::DbConnection conn, const SinkDbConfig* config,
                                                         IdentityMap* map, std::string natural, json::Json record) {
  MasterOutcome out;
  // This tests the configured mode, not the one in the write spec: truncate_insert skips the
  // lookup although its masters are written as inserts. Without a map there are no hash-key
  // columns to search by, so the master is written straight away.
  if (map && config->mode == "insert") {
    // The lookup borrows the record, which is moved into the write only after the lookup has
    // ended.
    auto looking = look_up_master(conn, config, &record);
    Result<std::optional<plan::Value>> found = co_await std::move(looking);
    if (!found) co_return std::move(found).take_error();
    out.key = std::move(*found);
  }
  if (!out.key) {
    auto writing = sw::write_table_rows(conn, single_master_spec(*config, std::move(record)), sw::WriteClock::now());
    Result<sw::TableWriteResult> done = co_await std::move(writing);
    if (!done) co_return std::move(done).take_error();
    // A master the row policy skipped was not written: it passes on without a key.
    out.written = done->written > 0;
    if (!done->generated_keys.empty()) out.key = plan::value_from_json(std::move(done->generated_keys.front()));
  }
  // Found and newly generated keys are both remembered. A master without a key is not, so the same
  // natural key coming again goes through the lookup or the write once more.
  if (map && out.key) map->remember(natural, *out.key);
  co_return out;
}

}  // namespace

asio::awaitable<Result<void>> run_master_detail_write(const engine::NodeContext* ctx, db::DbConnection conn,
                                                      const SinkDbConfig* config, engine::PortReceiver* input,
                                                      engine::PortSender* output, engine::NodeClock::time_point start,
                                                      MasterDetailCounts* counts) {
  engine::RowProgressThrottle progress(start, engine::NodeClock::now());
  auto preparing = prepare_table_outside_transaction(conn, config);
  if (auto ok = co_await std::move(preparing); !ok) co_return ok;
  std::optional<IdentityMap> map = IdentityMap::for_settings(*config);
  engine::RowBatchReader reader(*input);
  // Rows served from the map travel together; each database round trip sends what is held
  // first, so a detail writer downstream can start on its master at once.
  std::optional<engine::RowBatchWriter> writer;
  if (output) {
    writer.emplace(*output);
    // Rows held in the writer go out before the reader waits for input, so they don't sit there
    // while the input is idle.
    reader.flush_before_waiting(*writer);
  }
  bool downstream_open = true;
  while (downstream_open) {
    auto reading = reader.next();
    if (!co_await std::move(reading)) break;
    for (plan::Row& row : reader.rows()) {
      ++counts->rows_in;
      json::Json record = build_write_record(*config, row);
      std::string natural;
      std::optional<plan::Value> key;
      if (map) {
        natural = map->natural_key(record);
        // The value is copied out of the map, and a hit skips both the lookup and the write below.
        if (const plan::Value* hit = map->find(natural)) key = *hit;
      }
      if (!key) {
        if (writer && writer->held() > 0) {
          auto sending = writer->flush();
          if (!co_await std::move(sending)) {
            // The downstream closed before this master was handled: it counts in rows_in but is
            // not written.
            downstream_open = false;
            break;
          }
        }
        auto handling = handle_new_master(conn, config, map ? &*map : nullptr, std::move(natural), std::move(record));
        Result<MasterOutcome> master = co_await std::move(handling);
        if (!master) co_return std::move(master).take_error();
        key = std::move(master->key);
        if (master->written) {
          ++counts->rows_out;
          // This 32-bit counter stops at 4294967295 instead of wrapping to 0; rows_out has 64 bits
          // and goes on.
          if (counts->writes < std::numeric_limits<std::uint32_t>::max()) ++counts->writes;
        }
      }
      if (writer) {
        if (!writer->push(enriched_row(row, *config, key.value_or(plan::Value::null())))) {
          downstream_open = false;
          break;
        }
        if (writer->full()) {
          auto sending = writer->flush();
          if (!co_await std::move(sending)) {
            downstream_open = false;
            break;
          }
        }
      }
      progress.after_row(ctx->source, counts->rows_in, counts->rows_out, 0);
    }
  }
  // Sends the last, partly filled batch. Its result doesn't matter, since no more rows follow.
  if (writer && downstream_open) {
    auto sending = writer->flush();
    (void)co_await std::move(sending);
  }
  // Also reached when the downstream closed early, but not after a failed master, which has
  // returned above. Blank Post-SQL is skipped.
  if (!text::trim(config->post_sql).empty()) {
    auto running = sw::run_labelled_sql(conn, config->post_sql, "Post-SQL");
    if (auto ok = co_await std::move(running); !ok) co_return ok;
  }
  co_return Result<void>();
}

}  // namespace velmora::nodes::sink_db
