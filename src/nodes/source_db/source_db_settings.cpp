/*
 * Turns a node's configuration into checked settings holding a query ready to run, and prepares
 * that query's parameters. A typed SQL text is taken as it is; without one, a SELECT is built from
 * a table reference, with the paging syntax of the dialect. The parameter helpers work as a set:
 * the values are looked up in declared order, the question marks are counted, and then they are
 * rewritten for the dialect, so the nth mark belongs to the nth value.
 */
#include "nodes/source_db/source_db_settings.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "db/sql_identifier.h"
#include "plan/struct_reader.h"

namespace velmora::nodes::source_db {

namespace {

struct SourceDbConfigStruct {
  std::optional<CompiledQuery> query_compiled;
};

// Accepts only an array of strings. Names are appended in the order they are written, and that
// order later pairs each name with its placeholder.
Result<void> compiled_binds_member(json::PullReader& r, CompiledQuery& out) {
  auto t = r.peek();
  if (!t) return std::move(t).take_error();
  if (*t != json::PullReader::Token::BeginArray) return r.unexpected_type("a sequence");
  if (auto b = r.begin_array(); !b) return std::move(b).take_error();
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::move(more).take_error();
    if (!*more) return {};
    auto s = r.read_string();
    if (!s) return std::move(s).take_error();
    out.binds.push_back(std::move(*s));
  }
}

Result<CompiledQuery> read_compiled_query(json::PullReader& r) {
  static constexpr std::array<plan::MemberReader<CompiledQuery>, 2> members{{
      {"sql", true, plan::text_member<CompiledQuery, &CompiledQuery::sql>},
      {"binds", true, compiled_binds_member},
  }};
  return plan::read_record<CompiledQuery>(r, {"struct CompiledQuery", "struct CompiledQuery with 2 elements"}, members);
}

Result<void> query_compiled_member(json::PullReader& r, SourceDbConfigStruct& out) {
  auto t = r.peek();
  if (!t) return std::move(t).take_error();
  // An explicit null is consumed and leaves the optional empty, the same result as leaving the
  // member out.
  if (*t == json::PullReader::Token::Null) return r.read_null();
  auto q = read_compiled_query(r);
  if (!q) return std::move(q).take_error();
  out.query_compiled = std::move(*q);
  return {};
}

Result<SourceDbConfigStruct> read_source_db_config_struct(const json::Json& config) {
  // The reader works on text, so the parsed config is written out again first; the string is
  // declared before the reader and therefore outlives it.
  std::string text = json::to_compact(config);
  json::PullReader r(text);
  static constexpr std::array<plan::MemberReader<SourceDbConfigStruct>, 1> members{{
      {"queryCompiled", false, query_compiled_member},
  }};
  auto cfg = plan::read_record<SourceDbConfigStruct>(
      r, {"struct SourceDbConfigStruct", "struct SourceDbConfigStruct with 1 element"}, members);
  if (!cfg) return cfg;
  if (auto f = r.finish(); !f) return std::move(f).take_error();
  return cfg;
}

// Table mode: the SELECT of a checked table reference and ORDER BY list.
Result<std::string> table_mode_query(const plan::NodeSpec& spec, std::string_view dialect) {
  auto table = plan::read_table_prop(spec);
  if (!table) return make_error("specify a table or an SQL query");
  std::string schema = plan::read_prop_text(spec, "querySchema", "public");
  // The schema "public", set or defaulted, is left out, so table orders stays orders, while schema
  // sales gives sales.orders. The check below runs on the joined name, so it covers both parts.
  std::string reference = schema == "public" ? *table : schema + "." + *table;
  // Names from settings go into the SQL only as identifiers.
  if (auto ok = db::check_table_reference(reference); !ok) return std::move(ok).take_error();
  std::string order_by = plan::read_prop_text(spec, "orderBy", "");
  if (!order_by.empty())
    if (auto ok = db::check_order_by(order_by); !ok) return std::move(ok).take_error();
  // Zero, which is also the default, means no limit or no offset, and the matching clause is then
  // left out.
  const std::uint64_t limit = plan::read_prop_unsigned(spec, "limit", 0);
  const std::uint64_t offset = plan::read_prop_unsigned(spec, "offset", 0);
  const std::string order_clause = order_by.empty() ? "" : " ORDER BY " + order_by;
  if (dialect == "odbc" && (limit > 0 || offset > 0))
    return make_error("generic ODBC: limit/offset have no portable syntax \u2014 write them in a custom SQL query");
  std::string q;
  // Each dialect wants its paging in a different place. For table orders sorted by id, limit 10
  // and offset 20, this branch ends in ORDER BY id OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY.
  if (dialect == "oracle") {
    q = fmt::format("SELECT * FROM {}{}", reference, order_clause);
    if (offset > 0) q += fmt::format(" OFFSET {} ROWS", offset);
    if (limit > 0) q += fmt::format(" FETCH NEXT {} ROWS ONLY", limit);
  } else if (dialect == "informix") {
    // Here paging comes before the column list: the same settings give SELECT SKIP 20 FIRST 10 *
    // FROM orders ORDER BY id.
    q = "SELECT";
    if (offset > 0) q += fmt::format(" SKIP {}", offset);
    if (limit > 0) q += fmt::format(" FIRST {}", limit);
    q = fmt::format("{} * FROM {}{}", q, reference, order_clause);
  } else {
    q = fmt::format("SELECT * FROM {}{}", reference, order_clause);
    if (limit > 0) q += fmt::format(" LIMIT {}", limit);
    if (offset > 0) q += fmt::format(" OFFSET {}", offset);
  }
  return q;
}

}  // namespace

Result<SourceDbSettings> read_source_db_settings(const plan::NodeSpec& spec) {
  SourceDbSettings s;
  auto cfg = read_source_db_config_struct(spec.config());
  if (!cfg) return make_error(fmt::format("invalid structured config (queryCompiled): {}", cfg.error()));
  s.compiled = std::move(cfg->query_compiled);
  if (!spec.resource().is_object()) return make_error("no DB resource connected (select a connection in the node panel)");
  s.connection = db::read_db_connection_inputs(spec);
  s.query = plan::read_prop_text(spec, "query", "");
  // A typed query wins over the table settings, which are not even checked in that case.
  if (s.query.empty()) {
    auto q = table_mode_query(spec, s.connection.dialect);
    if (!q) return std::move(q).take_error();
    s.query = std::move(*q);
  }
  s.query_timeout = plan::read_prop_unsigned(spec, "queryTimeout", 0);
  s.resource_id = spec.resource_id();
  // Only the exact text off disables pushdown; a missing property or another value leaves it on.
  s.pushdown_off = plan::read_prop_text(spec, "pushdown", "auto") == "off";
  return s;
}

// Returns one value per declared name, in the same order, so a name listed twice yields its value
// twice.
Result<std::vector<plan::Value>> bind_query_parameters(std::string_view node_id, const std::vector<std::string>& binds,
                                                       const std::optional<plan::Row>& row) {
  std::vector<plan::Value> values;
  // Tested before the row, so a query without parameters runs even when no input row arrived.
  if (binds.empty()) return values;
  if (!row)
    return make_error(fmt::format(
        "source_db {}: the query uses parameters [{}] but no input row reached the node. Connect upstream the node "
        "that computes them.",
        node_id, fmt::join(binds, ", ")));
  for (const std::string& name : binds) {
    const plan::Value* v = plan::get_row_field(*row, name);
    if (!v) {
      std::vector<std::string> fields = row->names();
      // Sorted so that the message lists the fields in alphabetical order, whatever their order in
      // the row.
      std::sort(fields.begin(), fields.end());
      std::string listed = fields.empty() ? "(none)" : fmt::format("{}", fmt::join(fields, ", "));
      return make_error(fmt::format(
          "source_db {}: the query uses the parameter `${{{}}}` but the input row does not have that field. Fields "
          "received: {}",
          node_id, name, listed));
    }
    values.push_back(*v);
  }
  return values;
}

// Counts every question mark, also one inside a quoted literal or a comment. The rewrite below
// treats them the same way, so the count and the numbering agree.
std::size_t count_placeholders(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '?')); }

// For dialect names starting with postgres, a = ? AND b = ? becomes a = $1 AND b = $2; for the
// others the text comes back unchanged. The numbers match the values only because the caller has
// already compared the count of marks with the declared parameters.
std::string rewrite_placeholders_for_dialect(std::string_view query, std::string_view dialect) {
  if (dialect.size() < 8 || !dialect.starts_with("postgres")) return std::string(query);
  std::string out;
  std::size_t n = 0;
  for (char c : query) {
    if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace velmora::nodes::source_db
