/*
 * Checks how the JSON settings of a sink_db node become a configuration, and how that
 * configuration shapes the data to be written. The tests wrap props and a database resource in an
 * envelope and pass it to read_sink_db_config, which returns either a configuration or one error
 * text. Problems that need not stop the node come back as warnings inside the configuration. The
 * last test passes such configurations on to build_write_record, for one row, and
 * build_write_spec, for a batch. All of it works on values in memory, so the host and database
 * names are never contacted.
 */
#include "nodes/sink_db/sink_db_settings.h"

#include <gtest/gtest.h>

namespace velmora::nodes::sink_db {
namespace {

using json::Json;

// The default resource is a PostgreSQL one that passes the checks, so a test that gives only props
// fails or succeeds because of those props.
Json envelope(Json props, Json resource = Json{{"dialect", "postgresql"}, {"host", "h"}, {"database", "d"}}) {
  return Json{{"props", std::move(props)}, {"resource", std::move(resource)}, {"resourceId", "r1"}};
}

Json key_column(const char* name) { return Json{{"dbColumn", name}, {"isKey", true}}; }

// Reading stops at the first failed check, so a case with several faults also fixes the order. The
// unknown query mode is reported although the table is missing too, and SQLite's lack of
// procedures is reported before the empty statement.
TEST(SinkDbSettings, ChecksRunInOrderWithTheirMessages) {
  const Json sqlite{{"dialect", "sqlite"}, {"database", "/tmp/x.db"}};
  const Json mysql{{"dialect", "mysql"}, {"host", "h"}};
  // A null resource means the default PostgreSQL one; the others are given where the dialect or
  // the resource itself is what gets refused.
  struct Case {
    Json props;
    Json resource;
    std::string error;
  };
  // Mode names and choices are matched with their case: 'CUSTOM_SQL' and 'Skip' are both unknown.
  // A column marked isPk does not count as a key for update. The MySQL merge case supplies a
  // condition so that it gets past the key check and reaches the dialect check.
  const std::vector<Case> cases = {
      {Json{{"table", "t"}}, Json("res"), "sink_db n: no DB resource connected (select a connection in the node panel)"},
      {Json{{"customQueryMode", "CUSTOM_SQL"}}, nullptr, "sink_db n: unknown query mode 'CUSTOM_SQL'"},
      {Json{{"customQueryMode", "bulk_sql"}}, nullptr,
       "sink_db n: 'SQL bulk' is no longer available: put the statement in the post-write SQL (it runs once, after "
       "the rows)"},
      {Json::object(), nullptr, "sink_db n: required field 'table' missing or empty"},
      {Json{{"customQueryMode", "stored_proc"}}, sqlite, "sink_db n: SQLite has no stored procedures: use parametrized SQL"},
      {Json{{"customQueryMode", "custom_sql"}, {"customSql", " "}}, nullptr,
       "sink_db n: custom SQL is empty: write the statement in the Query tab"},
      {Json{{"customQueryMode", "custom_sql"}, {"customSql", "SELECT '{a}'"}}, nullptr,
       "sink_db n: custom SQL: {a} is inside quotes: write {a} without quotes (the value is passed as a parameter)"},
      {Json{{"customQueryMode", "stored_proc"}, {"storedProcMode", "once"}, {"customSql", "CALL p({rows}, {id})"}},
       nullptr,
       "sink_db n: stored procedure once per batch: the call takes the rows of the batch as JSON in {rows} (e.g. CALL "
       "load_orders({rows})); no other {field} is allowed"},
      {Json{{"table", "t"}, {"mode", "merge"}}, nullptr,
       "sink_db n: mode 'merge' requires a MERGE ON condition or at least one key column in the mapping"},
      {Json{{"table", "t"}, {"mode", "update"}, {"sinkColumns", Json::array({Json{{"dbColumn", "id"}, {"isPk", true}}})}},
       nullptr,
       "sink_db n: mode 'update' requires at least one key field: in the sink mapping mark one or more columns as "
       "'key' (blue badge), not as PK"},
      {Json{{"table", "t"}, {"mode", "merge"}, {"mergeCondition", "x"}}, mysql,
       "sink_db n: MERGE is not available on MySQL: use UPSERT (insert or update on the key)"},
      {Json{{"table", "t"},
            {"mode", "upsert"},
            {"sinkColumns", Json::array({Json{{"dbColumn", "id"}, {"isKey", true}, {"keyOperator", ">="}}})}},
       nullptr,
       "sink_db n: UPSERT matches rows on the key columns with '=' and AND: operator '>=' / 'AND' on 'id' is only for "
       "UPDATE and DELETE"},
      {Json{{"table", "t"}, {"sinkColumns", Json::array({Json{{"dbColumn", "a"}, {"dbFunction", "coalesce({v}, {v})"}}})}},
       nullptr, "sink_db n: the DB function of column 'a' uses the row value more than once: use {v} only once"},
      {Json{{"table", "t"}, {"onConstraintError", "Skip"}}, nullptr,
       "sink_db n: on constraint error 'Skip' is not available: choose stop or skip"},
      {Json{{"table", "t"}, {"passthroughMasterDetail", true}, {"mode", "update"}, {"keyFields", "id"}}, nullptr,
       "sink_db n: master-detail requires insert/upsert mode (not 'update')"},
      // Names that would reach DDL or TRUNCATE text unchecked are refused before anything runs.
      {Json{{"table", "t; DROP TABLE x"}}, nullptr, "sink_db n: invalid table name \"t; DROP TABLE x\""},
      {Json{{"table", "t"}, {"sinkColumns", Json::array({Json{{"dbColumn", "a b"}}})}}, nullptr,
       "sink_db n: invalid column/key name \"a b\": use letters, digits and _ (or map the field to a valid column in "
       "the sink mapping)"},
      {Json{{"table", "t"}, {"sinkColumns", Json::array({Json{{"dbColumn", "a"}, {"dbType", "INT); DROP TABLE x; --"}}})}},
       nullptr, "sink_db n: the type of column \"a\" holds \";\", \"--\" or \"/*\""},
      {Json{{"table", "t"}}, Json{{"dialect", "postgresql"}, {"port", 70000}},
       "sink_db n: port 70000 is out of range (1-65535)"},
  };
  const Json pg{{"dialect", "postgresql"}, {"host", "h"}, {"database", "d"}};
  for (const Case& c : cases) {
    auto r = read_sink_db_config(envelope(c.props, c.resource.is_null() ? pg : c.resource), "n");
    // This must stop the test, since the error text can be read only from a failed result. The
    // text comparison below lets the remaining cases run.
    ASSERT_FALSE(r.ok()) << c.props.dump();
    EXPECT_EQ(r.error(), c.error) << c.props.dump();
  }
}

TEST(SinkDbSettings, ReadsColumnsKeysAndDefaults) {
  // Three columns are written as objects and one as a positional array; both forms may appear in
  // the same list. The column "off" is a key but disabled, so it must show up neither among the
  // keys nor among the written columns.
  Json cols = Json::array({Json{{"dbColumn", "id"}, {"isKey", true}},
                           Json{{"dbColumn", "version"}, {"isKey", true}, {"keyOperator", "<="}, {"keyLogic", "or"}},
                           Json{{"dbColumn", "off"}, {"isKey", true}, {"enabled", false}},
                           Json::array({"name", "TEXT", false, false, false, true, true, "src", " upper({v}) "})});
  // The mapping is passed as JSON text here, while other tests pass it as an array; both are
  // accepted.
  auto r = read_sink_db_config(envelope(Json{{"table", "t"},
                                             {"mode", "update"},
                                             {"querySchema", "public"},
                                             {"sinkColumns", cols.dump()},
                                             {"batchSize", 0},
                                             {"keyFields", "ignored"},
                                             {"generatedKeyConfig", "{}"}}),
                               "n");
  ASSERT_TRUE(r.ok()) << r.error();
  // Keys marked in the mapping win over the keyFields prop, whose value "ignored" does not appear.
  EXPECT_EQ(*r->key_fields, (std::vector<std::string>{"id", "version"}));
  ASSERT_TRUE(r->key_column_specs);
  EXPECT_EQ((*r->key_column_specs)[1].op, "<=");
  EXPECT_EQ((*r->key_column_specs)[1].logic, "or");
  // The querySchema prop does not become the schema of a table write.
  EXPECT_FALSE(r->schema.has_value());
  // A batch size of 0 is raised to 1, and no warning is given for it, as the last check on this
  // configuration shows.
  EXPECT_EQ(r->batch_size, 1u);
  EXPECT_EQ(r->hash_key_columns, std::vector<std::string>{"name"});
  ASSERT_TRUE(r->db_functions);
  // The function text is trimmed and its {v} placeholder becomes $VALUE.
  EXPECT_EQ((*r->db_functions)[0], (std::pair<std::string, std::string>{"name", "upper($VALUE)"}));
  EXPECT_EQ(r->write_columns.size(), 3u);
  // An empty generatedKeyConfig still yields both names. A detail sink can therefore map
  // "__generated_id" without any setup on the master.
  EXPECT_EQ(r->generated_key.output_field_name, "__generated_id");
  EXPECT_EQ(r->generated_key.source_db_column, "id");
  EXPECT_TRUE(r->warnings.empty());

  // One unreadable column drops the whole mapping, with a warning rather than in silence.
  auto bad = read_sink_db_config(
      envelope(Json{{"table", "t"}, {"sinkColumns", Json::array({Json{{"dbColumn", "a"}, {"isKey", "true"}}})}}), "n");
  // The string "true" is not accepted as a boolean, yet reading succeeds and the problem is only
  // reported as a warning.
  ASSERT_TRUE(bad.ok()) << bad.error();
  EXPECT_TRUE(bad->sink_columns.empty());
  ASSERT_EQ(bad->warnings.size(), 1u);
  EXPECT_TRUE(bad->warnings[0].starts_with("sink_db n: sinkColumns could not be read (")) << bad->warnings[0];

  auto proc = read_sink_db_config(envelope(Json{{"customQueryMode", "stored_proc"},
                                                {"storedProcMode", "per_batch"},
                                                {"customSql", "CALL p({rows}, {rows})"}}),
                                  "n");
  ASSERT_TRUE(proc.ok()) << proc.error();
  // In a per-batch call {rows} may be used more than once.
  EXPECT_TRUE(proc->batch_per_call);
  auto caps = read_sink_db_config(envelope(Json{{"customQueryMode", "stored_proc"},
                                                {"storedProcMode", "PER_BATCH"},
                                                {"customSql", "CALL p({a})"}}),
                                  "n");
  ASSERT_TRUE(caps.ok()) << caps.error();
  // An unknown spelling of the mode is no error: it falls back to one call per row. That is also
  // why {a} is accepted here, which a per-batch call would refuse.
  EXPECT_FALSE(caps->batch_per_call);
}

TEST(SinkDbSettings, WriteRecordsAndSpecs) {
  // Two columns write to "a", from different source fields, and "b" has no matching field in the
  // row.
  Json cols = Json::array({Json{{"dbColumn", "a"}, {"sourceField", "x"}}, Json{{"dbColumn", "b"}},
                           Json{{"dbColumn", "a"}, {"sourceField", "y"}}});
  auto c = read_sink_db_config(envelope(Json{{"table", "t"}, {"mode", "truncate_insert"}, {"sinkColumns", cols}}), "n");
  ASSERT_TRUE(c.ok()) << c.error();
  plan::Row row = plan::row_from_map({{"x", plan::Value::integer(1)},
                                      {"y", plan::Value::decimal(*plan::Decimal::parse("2.50"))}});
  // The later mapping of "a" wins, so y's 2.50 replaces x's 1. The decimal travels as tagged text,
  // which keeps its trailing zero, and the missing field becomes null.
  EXPECT_EQ(json::to_compact(build_write_record(*c, row)), R"({"a":{"$tq_decimal":"2.50"},"b":null})");

  auto p = read_sink_db_config(envelope(Json{{"customQueryMode", "stored_proc"},
                                             {"storedProcMode", "once"},
                                             {"customSql", "CALL p({rows})"}}),
                               "n");
  ASSERT_TRUE(p.ok()) << p.error();
  std::vector<Json> recs{Json{{"id", 1}, {"amount", Json{{"$tq_decimal", "12.50"}}}}, Json{{"id", 2}}, Json{{"id", 3}}};
  auto spec = build_write_spec(*p, recs, "insert");
  // The row count stays that of the records, 3, although they are folded into a single parameter
  // row for the one call.
  EXPECT_EQ(spec.row_count, 3u);
  ASSERT_EQ(spec.rows.size(), 1u);
  // Inside the JSON text the tagged decimal turns into a plain number, still written 12.50 and not
  // 12.5, so the procedure sees ordinary JSON.
  EXPECT_EQ(json::to_compact(spec.rows[0]), R"({"rows":{"$tq_json":"[{\"id\":1,\"amount\":12.50},{\"id\":2},{\"id\":3}]"}})");
}

}  // namespace
}  // namespace velmora::nodes::sink_db
