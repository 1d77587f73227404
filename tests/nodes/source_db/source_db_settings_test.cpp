// What a source_db node reads from its settings: the table-mode SELECT per dialect, the
// names it refuses to paste into SQL, the compiled query and its parameters.
#include "nodes/source_db/source_db_settings.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "plan/row.h"

namespace velmora::nodes::source_db {
namespace {

using json::Json;

// Builds a node spec from the three parts a test may vary and reads it back through the same path
// as a lane. The config defaults to an empty object because an absent one is an error of its own.
Result<SourceDbSettings> settings_of(Json props, Json resource = Json{{"dialect", "postgresql"}},
                                     Json config = Json::object()) {
  auto spec = plan::read_node_spec(Json{{"props", std::move(props)}, {"resource", std::move(resource)},
                                        {"config", std::move(config)}, {"resourceId", "r1"}});
  EXPECT_TRUE(spec.ok());
  return read_source_db_settings(*spec);
}

// Puts the query and the error into one string, so that a single table can list accepted and
// refused settings together.
std::string query_or_error(Json props, const char* dialect = "postgresql") {
  auto s = settings_of(std::move(props), Json{{"dialect", dialect}});
  return s ? s->query : "error: " + s.error();
}

TEST(SourceDbSettings, TableModeQueries) {
  // The same limit and offset go through several dialects, because each one puts them in another
  // place: at the end, as FETCH NEXT, or as SKIP and FIRST before the columns.
  Json paged{{"table", "t"}, {"querySchema", "sales"}, {"orderBy", "id"}, {"limit", 10}, {"offset", 20}};
  struct Case {
    Json props;
    const char* dialect;
    std::string query;
  };
  // The number settings are read leniently: "+7" counts as 7, while "abc" and -5 are dropped
  // without an error. The schema public adds no prefix. A query that is not blank wins over the
  // table and is trimmed, whereas a query of spaces counts as absent and leads to the error about
  // a missing table. Generic ODBC refuses paging but still accepts a plain orderBy.
  const Case cases[] = {
      {paged, "postgresql", "SELECT * FROM sales.t ORDER BY id LIMIT 10 OFFSET 20"},
      {paged, "oracle", "SELECT * FROM sales.t ORDER BY id OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY"},
      {paged, "informix", "SELECT SKIP 20 FIRST 10 * FROM sales.t ORDER BY id"},
      {paged, "odbc", "error: generic ODBC: limit/offset have no portable syntax \u2014 write them in a custom SQL query"},
      {Json{{"table", "t"}, {"querySchema", "sales"}, {"orderBy", "id"}}, "odbc", "SELECT * FROM sales.t ORDER BY id"},
      {Json{{"table", "t"}, {"limit", "+7"}}, "mysql", "SELECT * FROM t LIMIT 7"},
      {Json{{"table", "t"}, {"limit", "abc"}, {"offset", -5}}, "sqlite", "SELECT * FROM t"},
      {Json{{"table", "t"}, {"offset", 3}}, "postgresql", "SELECT * FROM t OFFSET 3"},
      {Json{{"table", "t"}, {"querySchema", "public"}}, "postgresql", "SELECT * FROM t"},
      {Json{{"table", "\"My T\""}, {"orderBy", "a DESC NULLS LAST, \"B\""}}, "postgresql",
       "SELECT * FROM \"My T\" ORDER BY a DESC NULLS LAST, \"B\""},
      {Json{{"query", "  "}}, "postgresql", "error: specify a table or an SQL query"},
      {Json{{"query", " SELECT 1 "}, {"table", "ignored"}}, "postgresql", "SELECT 1"},
      // Names from settings never carry SQL of their own.
      {Json{{"table", "t; DROP TABLE x"}}, "postgresql",
       "error: invalid table name t; DROP TABLE x: use letters, digits and _, or a double-quoted name"},
      {Json{{"table", "t"}, {"querySchema", "s--"}}, "postgresql",
       "error: invalid table name s--.t: use letters, digits and _, or a double-quoted name"},
      {Json{{"table", "t"}, {"orderBy", "id; DELETE FROM t"}}, "postgresql",
       "error: invalid orderBy id; DELETE FROM t: list columns with ASC or DESC and NULLS FIRST or LAST, separated "
       "by commas"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_or_error(c.props, c.dialect), c.query) << c.props.dump() << " " << c.dialect;
}

TEST(SourceDbSettings, ConfigResourceAndProps) {
  // The spec has no config at all, which is read as null and refused, unlike the empty object that
  // settings_of passes by default.
  auto no_config = read_source_db_settings(*plan::read_node_spec(Json{{"props", Json{{"query", "SELECT 1"}}},
                                                                        {"resource", Json::object()}}));
  ASSERT_FALSE(no_config.ok());
  EXPECT_TRUE(no_config.error().starts_with(
      "invalid structured config (queryCompiled): invalid type: null, expected struct SourceDbConfigStruct"))
      << no_config.error();
  // Once a compiled query is present its binds are required, even though the SQL text itself is
  // given.
  auto missing_binds = settings_of(Json{{"query", "x"}}, Json::object(), Json{{"queryCompiled", Json{{"sql", "?"}}}});
  ASSERT_FALSE(missing_binds.ok());
  EXPECT_NE(missing_binds.error().find("missing field `binds`"), std::string::npos) << missing_binds.error();
  // The nullptr becomes a JSON null resource. An empty object, as used just above, is a different
  // case and gets past this check.
  auto no_resource = settings_of(Json{{"query", "x"}}, nullptr);
  ASSERT_FALSE(no_resource.ok());
  EXPECT_EQ(no_resource.error(), "no DB resource connected (select a connection in the node panel)");

  // Settings may come as text or as numbers: "5" and 7 are both read as seconds. The value " off "
  // is trimmed before it is compared.
  auto s = settings_of(Json{{"query", "SELECT 1"}, {"queryTimeout", "5"}, {"pushdown", " off "}},
                       Json{{"dialect", "mysql"}, {"user", "u"}, {"connectTimeout", 7}},
                       Json{{"queryCompiled", Json{{"sql", "a = ? AND b = ?"}, {"binds", Json::array({"a", "b"})}}}});
  ASSERT_TRUE(s.ok()) << s.error();
  // The resource names no port, so the default of the mysql dialect is filled in.
  EXPECT_EQ(s->connection.port, 3306);
  EXPECT_EQ(s->connection.connect_timeout, 7u);
  EXPECT_EQ(s->query_timeout, 5u);
  EXPECT_TRUE(s->pushdown_off);
  EXPECT_EQ(s->resource_id, "r1");
  ASSERT_TRUE(s->compiled.has_value());
  // The order has to survive, since the first name belongs to the first question mark and the
  // second name to the second.
  EXPECT_EQ(s->compiled->binds, (std::vector<std::string>{"a", "b"}));
  // A null queryCompiled means that there is no compiled query, and is not an error like a
  // compiled query without binds.
  EXPECT_FALSE(settings_of(Json{{"query", "x"}}, Json::object(), Json{{"queryCompiled", nullptr}})->compiled);
}

TEST(SourceDbSettings, ParametersAndPlaceholders) {
  // Marks are numbered from left to right without looking at quotes, so the one inside '?' becomes
  // $2 as well.
  EXPECT_EQ(rewrite_placeholders_for_dialect("a = ? AND b = '?'", "postgresql"), "a = $1 AND b = '$2'");
  EXPECT_EQ(rewrite_placeholders_for_dialect("a = ?", "postgres"), "a = $1");
  EXPECT_EQ(rewrite_placeholders_for_dialect("a = ?", "mysql"), "a = ?");
  // The count follows the same rule as the rewriting: the bare mark, the quoted one and the one in
  // the comment make 3.
  EXPECT_EQ(count_placeholders("a = ? AND b = '?' -- ?"), 3u);

  // No row at all and a row without the field are two different errors, since the first asks for a
  // connection upstream and the second for another field name.
  auto none = bind_query_parameters("n1", {"a", "b"}, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "source_db n1: the query uses parameters [a, b] but no input row reached the node. Connect upstream the "
            "node that computes them.");
  plan::Row row;
  plan::put_row_field(row, "z", plan::Value::integer(1));
  // A null value is still a present field: it is bound as null below and is listed among the
  // fields received.
  plan::put_row_field(row, "a", plan::Value());
  auto missing = bind_query_parameters("n1", {"b"}, row);
  ASSERT_FALSE(missing.ok());
  // The fields are listed in name order, a before z, although z was put in first.
  EXPECT_EQ(missing.error(),
            "source_db n1: the query uses the parameter `${b}` but the input row does not have that field. Fields "
            "received: a, z");
  auto empty_row = bind_query_parameters("n1", {"b"}, plan::Row());
  EXPECT_TRUE(empty_row.error().ends_with("Fields received: (none)"));
  // Values come back in the order of the names asked for, not in the order of the row.
  auto bound = bind_query_parameters("n1", {"a", "z"}, row);
  ASSERT_TRUE(bound.ok());
  EXPECT_TRUE((*bound)[0].is_null());
  EXPECT_EQ((*bound)[1].as_int(), 1);
  // A query without parameters needs no input row, so the missing row is no error here.
  EXPECT_TRUE(bind_query_parameters("n1", {}, std::nullopt)->empty());
}

}  // namespace
}  // namespace velmora::nodes::source_db
