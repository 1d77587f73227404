#pragma once
// Master-detail pass-through of the sink_db node: each master row is written alone so that the
// key the database generates for it can be read back, and the row goes on downstream carrying
// that key, for a following sink_db to write the detail rows that refer to it. An identity map
// (by the hash-key columns) keeps the key of every master already handled, so a master that
// comes again is not written again.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "db/db_connection.h"
#include "db/sql_write/statement_builders.h"
#include "db/sql_write/table_write_spec.h"
#include "engine/node_kit.h"
#include "nodes/sink_db/sink_db_settings.h"
#include "plan/row.h"
#include "plan/value.h"

namespace velmora::nodes::sink_db {

struct MasterDetailCounts {
  std::uint64_t rows_in = 0;
  // Masters actually written: rows served by the identity map or found by the lookup, and
  // masters the row policy skipped, are not counted.
  std::uint64_t rows_out = 0;
  std::uint32_t writes = 0;
};

// Natural key (compact JSON array of the hash-key members, null where missing) -> generated key.
class IdentityMap {
 public:
  // None when the settings name no hash-key column.
  static std::optional<IdentityMap> for_settings(const SinkDbConfig& config);
  std::string natural_key(const json::Json& record) const;
  const plan::Value* find(const std::string& natural_key) const;
  // A key already remembered is kept.
  void remember(const std::string& natural_key, const plan::Value& key);

 private:
  std::vector<std::string> columns_;
  std::unordered_map<std::string, plan::Value> keys_;
};

// The write settings that write one master and reads its generated key back. When the key
// column has its own DB function, the record names the key column (with null) so that the
// INSERT applies the function.
db::sql_write::TableWriteSpec single_master_spec(const SinkDbConfig& config, json::Json record);

// The statement that finds a master already in the table by its hash-key values.
Result<db::sql_write::IdentityLookup> identity_lookup_of(const SinkDbConfig& config, const json::Json& record);

// The identity lookup of a master by its natural key; "identity map lookup failed: {}". A found
// row gives its first column as the key.
asio::awaitable<Result<std::optional<plan::Value>>> look_up_master(db::DbConnection conn, const SinkDbConfig* config,
                                                                   const json::Json* record);

// A copy of the row with the key in the output field.
plan::Row enriched_row(const plan::Row& row, const SinkDbConfig& config, plan::Value key);

// The two panel notes of a node with master-detail pass-through.
void announce_master_detail(const engine::NodeContext& ctx, bool has_output);

// Outside lane transactions: table, Pre-SQL, truncation, then row by row (identity map, lookup,
// single-row write, pass-on), Post-SQL. Every statement autocommits on a pooled connection.
// A closed downstream ends the reading without failure.
asio::awaitable<Result<void>> run_master_detail_write(const engine::NodeContext* ctx, db::DbConnection conn,
                                                      const SinkDbConfig* config, engine::PortReceiver* input,
                                                      engine::PortSender* output, engine::NodeClock::time_point start,
                                                      MasterDetailCounts* counts);

}  // namespace velmora::nodes::sink_db
