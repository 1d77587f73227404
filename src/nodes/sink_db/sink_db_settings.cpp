/*
 * Turns a node's settings document into one checked config, then uses that config to shape rows
 * for the writer. The small readers accept a setting as a JSON value or as JSON text, and an entry
 * as an object or a positional array. The main reader calls them while it works through its
 * numbered steps; the first failing check ends the read, though an unreadable column list or
 * generated-key setting becomes a warning instead. The finished config then drives the record of a
 * row and the write settings of a chunk, with no further look at the settings document.
 */
#include "nodes/sink_db/sink_db_settings.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "db/sql_write/write_values.h"

namespace velmora::nodes::sink_db {

namespace sw = db::sql_write;

namespace {

// The setting as a document: the value itself, or the document its text holds.
Result<json::Json> setting_document(const json::Json* setting) {
  // No setting and a JSON null both come back as a null document, so callers have one case to test
  // for.
  if (!setting || setting->is_null()) return json::Json();
  if (setting->is_string()) {
    auto doc = sw::parse_json_text(setting->get_ref<const std::string&>());
    if (!doc) return make_error("not a JSON text");
    return std::move(*doc);
  }
  return *setting;
}

Result<void> read_text(const json::Json& v, std::string_view name, std::string& out) {
  if (!v.is_string()) return make_error(fmt::format("`{}` is not a text", name));
  out = v.get<std::string>();
  return {};
}
Result<void> read_flag(const json::Json& v, std::string_view name, bool& out) {
  if (!v.is_boolean()) return make_error(fmt::format("`{}` is not a boolean", name));
  out = v.get<bool>();
  return {};
}
Result<void> read_optional_text(const json::Json& v, std::string_view name, std::optional<std::string>& out) {
  if (v.is_null()) return {};
  std::string s;
  if (auto ok = read_text(v, name, s); !ok) return ok;
  out = std::move(s);
  return {};
}

// The order carries meaning twice: it is a member's position in the array form and its case number
// in read_column_member. Moving a name without its case would put values into the wrong field; a
// new name needs a case of its own, or its value lands in key_logic through the default branch.
constexpr std::array<std::string_view, 11> kColumnMembers = {
    "dbColumn", "dbType",      "nullable",   "isPk",        "isKey",   "isHashKey",
    "enabled",  "sourceField", "dbFunction", "keyOperator", "keyLogic"};

Result<void> read_column_member(SinkColumn& c, std::size_t index, const json::Json& v) {
  const std::string_view n = kColumnMembers[index];
  switch (index) {
    case 0: return read_text(v, n, c.db_column);
    case 1: return read_text(v, n, c.db_type);
    case 2: return read_flag(v, n, c.nullable);
    case 3: return read_flag(v, n, c.is_pk);
    case 4: return read_flag(v, n, c.is_key);
    case 5: return read_flag(v, n, c.is_hash_key);
    case 6: return read_flag(v, n, c.enabled);
    case 7: return read_text(v, n, c.source_field);
    case 8: return read_text(v, n, c.db_function);
    case 9: return read_optional_text(v, n, c.key_operator);
    default: return read_optional_text(v, n, c.key_logic);
  }
}

// In the array form the position names the member: ["id", "int", false] sets db_column, db_type
// and nullable, and the remaining members keep their defaults. In the object form the keys name
// them.
Result<SinkColumn> read_sink_column(const json::Json& v) {
  SinkColumn c;
  if (v.is_array()) {
    // An empty array has no column name at position 0, and a twelfth element would index past the
    // name table.
    if (v.empty() || v.size() > kColumnMembers.size()) return make_error("a column array of the wrong length");
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto ok = read_column_member(c, i, v[i]); !ok) return std::move(ok).take_error();
    return c;
  }
  if (!v.is_object()) return make_error("a column is not an object");
  bool has_column = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto found = std::find(kColumnMembers.begin(), kColumnMembers.end(), it.key());
    if (found == kColumnMembers.end()) continue;
    const auto index = static_cast<std::size_t>(found - kColumnMembers.begin());
    if (auto ok = read_column_member(c, index, *it); !ok) return std::move(ok).take_error();
    // Index 0 is dbColumn. This records that the member was present, not that it holds text: an
    // empty string gets past this point.
    has_column = has_column || index == 0;
  }
  if (!has_column) return make_error("missing field `dbColumn`");
  return c;
}

// Rewrites each {v} as $VALUE. The position moves on by 6, the length of the inserted marker, so
// the search resumes behind it: in `upper({v})` the match is at 6, the result is `upper($VALUE)`
// and the next search starts at 12.
std::string with_value_marker(std::string_view tmpl) {
  std::string out(text::trim(tmpl));
  for (std::size_t pos = 0; (pos = out.find("{v}", pos)) != std::string::npos; pos += 6) out.replace(pos, 3, "$VALUE");
  return out;
}

std::size_t count_value_markers(std::string_view tmpl) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = tmpl.find("$VALUE", pos)) != std::string_view::npos; pos += 6) ++n;
  return n;
}

// A plain text search that knows nothing of quoting, so the signs are found inside a quoted
// literal too. A type such as numeric(10,2) passes, `int -- note` does not.
bool holds_sql_break(std::string_view text) {
  return text.find(';') != std::string_view::npos || text.find("--") != std::string_view::npos ||
         text.find("/*") != std::string_view::npos;
}

}  // namespace

// One unreadable column fails the whole list, so the caller gets either the full mapping or the
// reason.
Result<std::vector<SinkColumn>> read_sink_columns(const json::Json* setting) {
  auto doc = setting_document(setting);
  if (!doc) return std::move(doc).take_error();
  if (doc->is_null()) return std::vector<SinkColumn>{};
  if (!doc->is_array()) return make_error("not a list of columns");
  std::vector<SinkColumn> out;
  for (const json::Json& v : *doc) {
    auto c = read_sink_column(v);
    if (!c) return std::move(c).take_error();
    out.push_back(std::move(*c));
  }
  return out;
}

// Members left out stay empty in both forms; read_sink_db_config fills two of them with defaults
// afterwards. A member present as null is an error, because read_text takes strings alone.
Result<GenKeyCfg> read_generated_key_config(const json::Json* setting) {
  auto doc = setting_document(setting);
  if (!doc) return std::move(doc).take_error();
  GenKeyCfg g;
  if (doc->is_null()) return g;
  static constexpr std::array<std::string_view, 3> names = {"outputFieldName", "sourceDbColumn", "dbFunction"};
  std::array<std::string*, 3> fields = {&g.output_field_name, &g.source_db_column, &g.db_function};
  if (doc->is_array()) {
    // A shorter array is accepted, even an empty one: ["new_id"] sets the output field name and
    // leaves the other two empty. The limit keeps `i` inside both arrays.
    if (doc->size() > 3) return make_error("a generated-key array of the wrong length");
    for (std::size_t i = 0; i < doc->size(); ++i)
      if (auto ok = read_text((*doc)[i], names[i], *fields[i]); !ok) return std::move(ok).take_error();
    return g;
  }
  if (!doc->is_object()) return make_error("not an object");
  for (std::size_t i = 0; i < names.size(); ++i)
    if (auto it = doc->find(names[i]); it != doc->end())
      if (auto ok = read_text(*it, names[i], *fields[i]); !ok) return std::move(ok).take_error();
  return g;
}

// Later steps lean on earlier ones: the query mode decides whether a table is required, the
// mapping supplies the keys, and the mode checks need those keys. A failure returns its message
// without a partly filled config.
Result<SinkDbConfig> read_sink_db_config(const json::Json& settings_json, const std::string& id) {
  auto fail = [&](std::string_view message) { return make_error(fmt::format("sink_db {}: {}", id, message)); };
  // 1 and 2: the envelope and its resource.
  auto read = plan::read_node_spec(settings_json);
  if (!read) return make_error(read.error());
  const plan::NodeSpec& spec = *read;
  if (!spec.resource().is_object()) return fail("no DB resource connected (select a connection in the node panel)");
  SinkDbConfig c;
  // 3: dialect, port, user (the whole connection is read here, before any prop).
  c.connection = db::read_db_connection_inputs(spec);
  c.dialect = c.connection.dialect;
  if (auto it = spec.resource().find("port"); it != spec.resource().end())
    if (auto port = plan::json_as_unsigned(*it); port && *port > 65535)
      return fail(fmt::format("port {} is out of range (1-65535)", *port));
  // 4 to 6: the query mode.
  c.custom_query_mode = plan::read_prop_text(spec, "customQueryMode", "none");
  const std::string& qm = c.custom_query_mode;
  const bool custom = qm == "custom_sql" || qm == "stored_proc";
  if (qm == "bulk_sql")
    return fail(
        "'SQL bulk' is no longer available: put the statement in the post-write SQL (it runs once, after the rows)");
  if (qm != "none" && !custom) return fail(fmt::format("unknown query mode '{}'", qm));
  if (!custom) {
    auto table = plan::read_table_prop(spec);
    if (!table) return fail(table.error());
    c.table = std::move(*table);
  } else {
    if (qm == "stored_proc") {
      const std::string proc_mode = plan::read_prop_text(spec, "storedProcMode", "per_row");
      // `once` is handled exactly like `per_batch`: one call per chunk. Any other value leaves one
      // call per row.
      c.batch_per_call = proc_mode == "per_batch" || proc_mode == "once";
      if (c.dialect == "sqlite") return fail("SQLite has no stored procedures: use parametrized SQL");
    }
    const std::string sql = plan::read_prop_text(spec, "customSql", "");
    if (sql.empty()) return fail("custom SQL is empty: write the statement in the Query tab");
    auto compiled = sw::compile_custom_sql(sql);
    if (!compiled) return fail(compiled.error());
    // The whole chunk travels as one record whose single field is `rows` (see build_write_spec),
    // so another field name would find no value. A statement without any field is refused too,
    // because it would not receive the rows it is called for.
    if (c.batch_per_call &&
        (compiled->distinct_names.empty() ||
         std::any_of(compiled->distinct_names.begin(), compiled->distinct_names.end(),
                     [](const std::string& n) { return n != "rows"; })))
      return fail(
          "stored procedure once per batch: the call takes the rows of the batch as JSON in {rows} (e.g. CALL "
          "load_orders({rows})); no other {field} is allowed");
    c.custom_statement = std::move(*compiled);
    c.table = plan::read_prop_text(spec, "table", "");
  }
  // 7: schema, columns, key fields.
  std::string schema = plan::read_prop_text(spec, "querySchema", "");
  // An empty schema and `public` are both treated as not set.
  if (!schema.empty() && schema != "public") c.schema = std::move(schema);
  auto columns = read_sink_columns(plan::get_prop(spec, "sinkColumns"));
  if (columns) {
    c.sink_columns = std::move(*columns);
  } else {
    // The node goes on without the mapping: write_columns stays empty, and build_write_record then
    // takes every field of the row.
    c.warnings.push_back(
        fmt::format("sink_db {}: sinkColumns could not be read ({}); writing all row fields", id, columns.error()));
  }
  std::vector<std::string> keys;
  for (const SinkColumn& col : c.sink_columns)
    if (col.enabled && col.is_key) keys.push_back(col.db_column);
  // Keys marked in the mapping win; the keyFields list counts only when no enabled column is
  // marked.
  if (keys.empty()) keys = plan::read_prop_list(spec, "keyFields");
  if (!keys.empty()) c.key_fields = keys;
  // 8 to 10: the mode and the keys.
  c.mode = plan::read_prop_text(spec, "mode", "insert");
  // A merge can match rows by its own ON condition, so keys are required only when that condition
  // is blank.
  if (c.mode == "merge" && keys.empty()) {
    if (text::trim(plan::read_prop_text(spec, "mergeCondition", "")).empty())
      return fail("mode 'merge' requires a MERGE ON condition or at least one key column in the mapping");
  }
  if ((c.mode == "update" || c.mode == "upsert" || c.mode == "delete") && keys.empty())
    return fail(fmt::format(
        "mode '{}' requires at least one key field: in the sink mapping mark one or more columns as 'key' (blue "
        "badge), not as PK",
        c.mode));
  if (auto ok = sw::check_write_mode(c.mode, plan::read_resource_text(spec, "dialect", "postgresql")); !ok)
    return fail(ok.error());
  auto exclude = plan::read_prop_list(spec, "excludeColumns");
  if (!exclude.empty()) c.exclude_columns = std::move(exclude);
  std::vector<sw::KeySpec> specs;
  for (const SinkColumn& col : c.sink_columns) {
    if (!col.enabled || !col.is_key) continue;
    // Starts from the defaults and replaces what is filled in: a key `id` with a blank operator
    // and logic `OR` gives id, =, OR. Keys that come from keyFields get no spec, as no enabled
    // column is marked as key in that case.
    sw::KeySpec k{col.db_column, "=", "AND"};
    if (col.key_operator && !text::is_blank(*col.key_operator)) k.op = *col.key_operator;
    if (col.key_logic && !text::is_blank(*col.key_logic)) k.logic = *col.key_logic;
    specs.push_back(std::move(k));
  }
  if (!specs.empty()) c.key_column_specs = std::move(specs);
  if (auto ok = sw::check_key_match_for_upsert(c.mode, c.key_column_specs); !ok) return fail(ok.error());
  // 11: hash keys, functions, write columns.
  sw::DbFunctions functions;
  // Disabled columns drop out here, which keeps them out of mapped records and of CREATE TABLE.
  // When no column is left, build_write_record falls back to every field of the row.
  for (const SinkColumn& col : c.sink_columns) {
    if (!col.enabled) continue;
    if (col.is_hash_key) c.hash_key_columns.push_back(col.db_column);
    if (!text::is_blank(col.db_function)) functions.emplace_back(col.db_column, with_value_marker(col.db_function));
    c.write_columns.push_back({col.db_column, col.db_type, col.source_field, col.nullable, col.is_pk});
  }
  // By now `coalesce({v}, {v})` holds two $VALUE markers and is refused; a function without a
  // marker, such as now(), passes.
  for (const auto& [column, tmpl] : functions)
    if (count_value_markers(tmpl) > 1)
      return fail(fmt::format(
          "the DB function of column '{}' uses the row value more than once: use {{v}} only once", column));
  // The rest, in their order.
  c.passthrough_master_detail = plan::read_prop_bool(spec, "passthroughMasterDetail", false);
  auto generated = read_generated_key_config(plan::get_prop(spec, "generatedKeyConfig"));
  if (generated) {
    c.generated_key = std::move(*generated);
  } else {
    c.warnings.push_back(
        fmt::format("sink_db {}: generatedKeyConfig could not be read ({}); using the defaults", id, generated.error()));
  }
  // Filled in after the read, so the defaults apply alike to an absent setting, an unreadable one
  // and one that leaves these members empty.
  if (c.generated_key.output_field_name.empty()) c.generated_key.output_field_name = "__generated_id";
  if (c.generated_key.source_db_column.empty()) c.generated_key.source_db_column = "id";
  // The generated key's own function takes the place of one from the mapping for the same column.
  // The old entry is erased first, or the key column would be in the list twice.
  if (c.passthrough_master_detail && !text::is_blank(c.generated_key.db_function)) {
    const std::string& key = c.generated_key.source_db_column;
    std::erase_if(functions, [&](const auto& p) { return p.first == key; });
    functions.emplace_back(key, with_value_marker(c.generated_key.db_function));
    c.key_has_own_db_function = true;
  }
  if (!functions.empty()) c.db_functions = std::move(functions);
  // A batch size of 0 is raised to 1, which writes one chunk per row.
  c.batch_size = std::max<std::uint64_t>(plan::read_prop_unsigned(spec, "batchSize", 1000), 1);
  c.flush_interval_ms = plan::read_prop_unsigned(spec, "flushIntervalMs", 1000);
  c.on_constraint_error = plan::read_prop_text(spec, "onConstraintError", "stop");
  c.pre_sql = plan::read_prop_text(spec, "preSql", "");
  c.post_sql = plan::read_prop_text(spec, "postSql", "");
  std::string merge = plan::read_prop_text(spec, "mergeCondition", "");
  if (!merge.empty()) c.merge_condition = std::move(merge);
  std::string dead = plan::read_prop_text(spec, "deadLetterTable", "");
  if (!dead.empty()) c.dead_letter_table = std::move(dead);
  c.create_if_not_exists = plan::read_prop_bool(spec, "createIfNotExists", false);
  c.drop_and_create = plan::read_prop_bool(spec, "dropAndCreate", false);
  c.node_resource_id = spec.resource_id();
  c.transaction_id = plan::read_prop_text(spec, "transactionId", "");
  // Names from the settings reach DDL, TRUNCATE and lookups as they are: checked here, before
  // anything runs. Values of a valid plan pass unchanged.
  const bool ddl = c.create_if_not_exists || c.drop_and_create;
  if (!c.table.empty() || ddl) {
    if (auto ok = sw::validate_write_target(sw::qualified_table_name(c.table, c.schema),
                                            c.key_fields.value_or(std::vector<std::string>{}), std::nullopt,
                                            std::nullopt, c.dialect);
        !ok)
      return fail(ok.error());
  }
  for (const WriteColumn& w : c.write_columns) {
    if (auto ok = sw::validate_column_name(w.db_column, c.dialect); !ok) return fail(ok.error());
    // The type is free text that create_columns_of hands on as written, so signs that could end
    // the statement or start a comment are refused, whether or not a table is to be created.
    if (holds_sql_break(w.db_type))
      return fail(fmt::format("the type of column {} holds \";\", \"--\" or \"/*\"",
                              text::debug_quote(w.db_column)));
  }
  for (const std::string& h : c.hash_key_columns)
    if (auto ok = sw::validate_column_name(h, c.dialect); !ok) return fail(ok.error());
  plan::report_unused_props(spec, "sink_db", id);
  // 12 to 14.
  if (c.on_constraint_error != "stop" && c.on_constraint_error != "skip")
    return make_error(fmt::format("sink_db {}: on constraint error '{}' is not available: choose stop or skip", id,
                                  c.on_constraint_error));
  if (c.passthrough_master_detail && c.custom_statement)
    return make_error(fmt::format(
        "sink_db {}: master-detail pass-through needs the generated key of an INSERT: it is not available with "
        "custom SQL",
        id));
  if (c.passthrough_master_detail && c.mode != "insert" && c.mode != "upsert" && c.mode != "truncate_insert")
    return make_error(fmt::format("sink_db {}: master-detail requires insert/upsert mode (not '{}')", id, c.mode));
  // 15: the connection text and what the connection is opened from.
  auto url = db::build_sink_connection_url(c.connection);
  if (!url) return std::move(url).take_error();
  c.url = std::move(*url);
  auto target = db::build_db_target(c.connection, true);
  if (!target) return fail(target.error());
  c.target = std::move(*target);
  return c;
}

json::Json build_write_record(const SinkDbConfig& config, const plan::Row& row) {
  json::Json record = json::Json::object();
  record.get_ref<json::Json::object_t&>().reserve(config.write_columns.empty() ? row.size() : config.write_columns.size());
  // A custom statement skips the mapping: its {field} names refer to fields of the row, so the
  // record keeps them under their own names.
  if (!config.custom_statement && !config.write_columns.empty()) {
    for (const WriteColumn& w : config.write_columns) {
      // With dbColumn `qty` and source `amount` the value comes from `amount`; with an empty
      // source it comes from the row field `qty`.
      const std::string& field = w.source_field.empty() ? w.db_column : w.source_field;
      const plan::Value* v = plan::get_row_field(row, field);
      // A field missing from the row becomes null instead of being left out, so records built from
      // one mapping share the same set of columns.
      record[w.db_column] = v ? sw::value_to_write_json(*v) : json::Json();
    }
    return record;
  }
  const auto& names = row.names();
  // Stops at the shorter of values and names, so a value without a name is dropped. With duplicate
  // names the later value replaces the earlier one.
  for (std::size_t i = 0; i < row.size() && i < names.size(); ++i)
    record[names[i]] = sw::value_to_write_json(row.values[i]);
  return record;
}

sw::TableWriteSpec build_write_spec(const SinkDbConfig& config, std::vector<json::Json> records, std::string mode) {
  sw::TableWriteSpec s;
  s.dialect = config.dialect;
  s.table = config.table;
  s.mode = std::move(mode);
  s.on_constraint_error = config.on_constraint_error;
  s.schema = config.schema;
  s.key_fields = config.key_fields;
  s.key_specs = config.key_column_specs;
  s.exclude_columns = config.exclude_columns;
  s.db_functions = config.db_functions;
  s.merge_condition = config.merge_condition;
  s.dead_letter_table = config.dead_letter_table;
  s.custom_sql = config.custom_statement;
  // Counted before the records are moved. For a batch call of 300 rows this is 300, while `rows`
  // ends up with a single record.
  s.row_count = records.size();
  // An empty chunk takes the other branch and yields no rows, instead of one call with an empty
  // array.
  if (config.batch_per_call && !records.empty()) {
    json::Json all = json::Json::array();
    for (json::Json& r : records) all.push_back(std::move(r));
    json::Json marker = json::Json::object();
    // The array is stored as JSON text under a marker key, giving {rows: {marker: text}}; `rows`
    // is the one field name that read_sink_db_config lets through for batch calls.
    marker[std::string(sw::kJsonMarker)] = sw::write_json_text(all);
    json::Json record = json::Json::object();
    record["rows"] = std::move(marker);
    s.rows.push_back(std::move(record));
  } else {
    s.rows = std::move(records);
  }
  return s;
}

std::vector<sw::CreateColumn> create_columns_of(const SinkDbConfig& config) {
  std::vector<sw::CreateColumn> out;
  for (const WriteColumn& w : config.write_columns) out.push_back({w.db_column, w.db_type, w.nullable, w.is_pk});
  return out;
}

}  // namespace velmora::nodes::sink_db
