#pragma once
// Filter pushdown: the conditions of the filter that a source_db node feeds, restated in the
// node's config, turned into a WHERE clause so the database returns only candidate rows. A
// pushed condition may keep more rows than the filter (the filter still checks every row) but
// never fewer; values are always bound, column names always quoted.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "db/db_connection.h"
#include "db/describe_query.h"
#include "engine/node_context.h"
#include "expr/expr_node.h"
#include "nodes/filter/filter_settings.h"
#include "nodes/source_db/source_db_settings.h"
#include "plan/node_spec.h"

namespace velmora::nodes::source_db {

enum class PushdownDialect { Postgres, MySql, Sqlite };

// FloatColumn holds binary floating point: the engine's equality on it has a tolerance and a
// single-precision column is read back through its text, so only orderings push on doubles.
enum class PushdownColumnClass {
  IntegerColumn, NumberColumn, FloatColumn, ExactTextColumn, LooseTextColumn, DateColumn, DateTimeColumn,
  BoolColumn, SqliteTextColumn, OtherColumn,
};

struct PushdownCfg {
  std::string filter;
  filter::FilterPlan plan;  // conditions, null_behavior, case_sensitive
};

struct PushedPredicate {
  std::string sql;
  bool exact = true;  // false: may keep more rows than the filter's test
};

struct PushdownContext {
  std::vector<plan::Value> binds;  // pushed values, in placeholder order
  std::map<std::string, PushdownColumnClass, std::less<>> columns;
  const plan::LaneVariables* variables = nullptr;
  std::size_t first_placeholder = 1;
  PushdownDialect dialect = PushdownDialect::Postgres;
};

struct PushedQuery {
  std::string sql;
  std::vector<plan::Value> binds;  // the node's own, then the pushed ones
};

std::optional<PushdownDialect> pushdown_dialect(std::string_view dialect);
bool has_top_level_order_by(std::string_view sql);
PushdownColumnClass classify_column_type(PushdownDialect dialect, std::string_view type_name);
// A name described twice is OtherColumn.
std::map<std::string, PushdownColumnClass, std::less<>> classify_columns(PushdownDialect dialect,
                                                                         const std::vector<db::DescribedColumn>& cols);
std::string strip_trailing_semicolons(std::string_view sql);

std::optional<PushedPredicate> translate_visual_clause(PushdownContext& ctx, const filter::VisualClause& clause,
                                                       bool case_sensitive);
std::optional<PushedPredicate> translate_expr_to_sql(PushdownContext& ctx, const expr::ExprNode& e);
std::optional<PushedPredicate> translate_condition(PushdownContext& ctx, const filter::FilterCondition& c,
                                                   const filter::FilterPlan& plan);

// The `pushdown` member of the config; nullopt when absent, null or unreadable.
std::optional<PushdownCfg> read_pushdown_cfg(const plan::NodeSpec& spec);

// What the node's settings say before the database is asked.
struct PushdownInputs {
  std::string dialect;
  std::string query_prop;  // empty: table mode
  std::string query;       // the text the node would run
  std::string table_reference;
  std::string order_by;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  std::size_t own_binds = 0;
};

// A reason not to push (for the panel), or nothing to stop it before the description.
std::optional<std::string> pushdown_refusal_before_describe(const PushdownInputs& in);

// After the description: the pushed query, or the reason not to push. `message` receives the
// panel text of a pushed query.
std::variant<PushedQuery, std::string> build_pushed_query(const PushdownInputs& in, const PushdownCfg& cfg,
                                                          const std::vector<db::DescribedColumn>& columns,
                                                          const plan::LaneVariables* variables,
                                                          const std::vector<plan::Value>& own_binds,
                                                          std::string* message);

std::string pushdown_label(const PushdownCfg& cfg);

// Never fails: any problem gives nothing and the node runs its own query.
asio::awaitable<std::optional<PushedQuery>> apply_filter_pushdown(const engine::NodeContext& ctx,
                                                                  const plan::NodeSpec& spec,
                                                                  const SourceDbSettings& settings,
                                                                  db::DbConnection conn, std::string query,
                                                                  std::vector<plan::Value> binds);

}  // namespace velmora::nodes::source_db
