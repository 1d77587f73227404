/*
 * Turns records, key lists and per-column SQL templates into pieces of SQL text, and refuses
 * modes, operators and names that do not fit. Record values stay out of the text: they become
 * placeholders, and the WHERE builder returns its values in placeholder order. Names and templates
 * are pasted in as given, so names have to pass the validators before a builder gets them. The
 * WHERE and value builders share one template rule: a template with $VALUE wraps a placeholder,
 * and one without it stands in for the placeholder and uses no number. The functions keep no state
 * between calls.
 */
#include "db/sql_write/statement_builders.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "db/sql_identifier.h"
#include "db/sql_write/write_values.h"

namespace velmora::db::sql_write {

namespace {

// The result points into the given functions and lives only as long as they do. Null means the
// column has no template.
const std::string* find_function(const std::optional<DbFunctions>& functions, std::string_view column) {
  if (!functions) return nullptr;
  for (const auto& [name, tmpl] : *functions)
    if (name == column) return &tmpl;
  return nullptr;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Searching goes on behind the inserted text, so a replacement that contains the searched text
    // is not replaced again. The searched text must not be empty, or the loop would never end.
    pos += to.size();
  }
  return text;
}

// Number 3 gives "$3", or a plain "?" that ignores the number. With "?" only the order of the
// values ties them to their places.
std::string placeholder(bool question, std::size_t number) {
  return question ? std::string("?") : fmt::format("${}", number);
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Modes are compared exactly, so "Insert" is refused. The dialect matters for merge alone.
Result<void> check_write_mode(std::string_view mode, std::string_view dialect) {
  static constexpr std::string_view modes[] = {"insert", "upsert", "update", "delete", "truncate_insert", "merge"};
  if (std::find(std::begin(modes), std::end(modes), mode) == std::end(modes))
    return make_error(
        fmt::format("unknown write mode '{}' (expected insert, upsert, update, delete, truncate_insert, merge)", mode));
  if (mode == "merge" && (dialect == "mysql" || dialect == "sqlite"))
    return make_error(fmt::format("MERGE is not available on {}: use UPSERT (insert or update on the key)",
                                  dialect == "mysql" ? "MySQL" : "SQLite"));
  return {};
}

// Gives back the SQL spelling from the table instead of the caller's text, so only listed
// operators reach a statement: " like " becomes "LIKE" and "!=" becomes "<>". The flag tells
// whether a value follows the operator.
Result<KeyOperator> parse_key_operator(std::string_view op) {
  const std::string up = text::to_upper(text::trim(op));
  static constexpr std::pair<std::string_view, std::string_view> valued[] = {
      {"=", "="}, {"<", "<"}, {">", ">"}, {"!=", "<>"}, {"<>", "<>"}, {">=", ">="}, {"<=", "<="}, {"LIKE", "LIKE"}};
  for (const auto& [in, sql] : valued)
    if (up == in) return KeyOperator{std::string(sql), true};
  if (up == "IS NULL" || up == "IS NOT NULL") return KeyOperator{up, false};
  return make_error(fmt::format("key operator '{}' is not supported", up));
}

// Operators and logic words are checked in every mode, and upsert and merge then accept only "="
// with AND. Absent specs pass, since the WHERE builder falls back to just that pair.
Result<void> check_key_match_for_upsert(std::string_view mode, const std::optional<std::vector<KeySpec>>& specs) {
  if (!specs) return {};
  for (const KeySpec& spec : *specs) {
    auto op = parse_key_operator(spec.op);
    if (!op) return std::move(op).take_error();
    const std::string logic = text::to_upper(text::trim(spec.logic));
    if (logic != "AND" && logic != "OR")
      return make_error(fmt::format("key logic '{}' is not supported (AND or OR)", spec.logic));
    // The parsed operator is compared, not the raw one, so "=" with spaces around it passes too.
    if ((mode == "upsert" || mode == "merge") && (op->sql != "=" || logic != "AND"))
      return make_error(fmt::format(
          "{} matches rows on the key columns with '=' and AND: operator '{}' / '{}' on '{}' is only for UPDATE and "
          "DELETE",
          text::to_upper(mode), spec.op, spec.logic, spec.column));
  }
  return {};
}

// Joins one condition per key, in the order of the keys. Keys id and gone, the latter with IS
// NULL, and first number 3 give "id = $3 AND gone IS NULL" with one value, so the clause can
// follow a part that already used $1 and $2.
Result<WhereClause> build_key_where_clause(const std::vector<std::string>& keys,
                                           const std::optional<std::vector<KeySpec>>& specs, const RowPairs& pairs,
                                           const std::optional<DbFunctions>& functions, bool question,
                                           std::size_t first_number, bool mysql_names) {
  // With no key there would be no condition to limit which rows are touched.
  if (keys.empty()) return make_error("UPDATE/DELETE need at least one key column (WHERE)");
  WhereClause out;
  std::size_t number = first_number;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    std::string op_text = "=", logic = "AND";
    if (specs) {
      auto found = std::find_if(specs->begin(), specs->end(), [&](const KeySpec& s) { return s.column == key; });
      if (found != specs->end()) {
        op_text = found->op;
        logic = found->logic;
      }
    }
    auto op = parse_key_operator(op_text);
    if (!op) return std::move(op).take_error();
    // A key's logic word links it to the key before it, so the first key's word has no effect. No
    // brackets are added: a, b with OR and c with AND read as a OR (b AND c).
    if (i > 0) out.text += text::to_upper(text::trim(logic)) == "OR" ? " OR " : " AND ";
    const std::string name = mysql_names ? "`" + key + "`" : key;
    // IS NULL and IS NOT NULL take no number and no value, and the key may be absent from the row.
    if (!op->takes_value) {
      out.text += fmt::format("{} {}", name, op->sql);
      continue;
    }
    const std::string* tmpl = find_function(functions, key);
    // Such a template is a whole expression, as in "day = CURRENT_DATE", so the row's value is not
    // looked up.
    if (tmpl && tmpl->find("$VALUE") == std::string::npos) {
      out.text += fmt::format("{} {} {}", name, op->sql, *tmpl);
      continue;
    }
    auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
    if (pair == pairs.end()) return make_error(fmt::format("key field '{}' is missing in the row", key));
    // The number moves on only where a value is pushed as well, which keeps value i at placeholder
    // first_number + i.
    const std::string ph = placeholder(question, number++);
    out.text += fmt::format("{} {} {}", name, op->sql, tmpl ? replace_all(*tmpl, "$VALUE", ph) : ph);
    out.values.push_back(pair->second);
  }
  return out;
}

// Gives one expression per pair, in the same order. Columns a, b and c with the template NOW() on
// b and first number 1 become $1, NOW() and $2. The flag is false for b, whose value must
// therefore not be bound.
std::vector<ValueExpression> build_value_placeholders(const RowPairs& pairs, const std::optional<DbFunctions>& functions,
                                                      bool question, std::size_t first_number) {
  std::vector<ValueExpression> out;
  out.reserve(pairs.size());
  std::size_t number = first_number;
  for (const auto& [column, value] : pairs) {
    const std::string* tmpl = find_function(functions, column);
    if (tmpl && tmpl->find("$VALUE") == std::string::npos) {
      out.push_back({column, *tmpl, false});
      continue;
    }
    const std::string ph = placeholder(question, number++);
    out.push_back({column, tmpl ? replace_all(*tmpl, "$VALUE", ph) : ph, true});
  }
  return out;
}

// An absent include list lets every field through, but a present and empty one lets none. Exclude
// wins when a field is in both lists, and listed names that the record lacks are ignored. A record
// that is not an object gives no columns.
RowPairs select_write_columns(const json::Json& record, const std::optional<std::vector<std::string>>& include,
                              const std::optional<std::vector<std::string>>& exclude) {
  RowPairs out;
  if (!record.is_object()) return out;
  out.reserve(record.size());
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (include && !contains(*include, it.key())) continue;
    if (exclude && contains(*exclude, it.key())) continue;
    out.emplace_back(it.key(), *it);
  }
  return out;
}

Result<void> validate_column_name(std::string_view name, std::string_view dialect) {
  // MySQL names are written between backticks, so just an empty name, a backtick or a zero byte is
  // refused. Elsewhere names are written bare and must be plain identifiers.
  const bool ok = dialect == "mysql" ? !name.empty() && name.find('`') == std::string_view::npos &&
                                           name.find('\0') == std::string_view::npos
                                     : is_safe_identifier(name);
  if (ok) return {};
  return make_error(fmt::format(
      "invalid column/key name {}: use letters, digits and _ (or map the field to a valid column in the sink mapping)",
      text::debug_quote(name)));
}

// Checks the table and then the column names in argument order, returning the first error found.
Result<void> validate_write_target(std::string_view table, const std::vector<std::string>& first,
                                   const std::optional<std::vector<std::string>>& second,
                                   const std::optional<std::string>& further, std::string_view dialect) {
  bool ok = false;
  if (dialect == "mysql") {
    // One schema and one table at most: each part goes into its own backticks.
    ok = !table.empty() && table.find('`') == std::string_view::npos && table.find('\0') == std::string_view::npos;
    if (ok) {
      // The first dot parts schema from table and neither side may be empty: "shop.orders" passes,
      // ".orders" and "shop." do not.
      const std::size_t dot = table.find('.');
      ok = dot == std::string_view::npos || (dot > 0 && dot + 1 < table.size());
    }
  } else {
    auto parts = split_qualified_name(table);
    ok = !table.empty() && !parts.empty() && parts.size() <= 2 &&
         std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return is_safe_identifier(p); });
  }
  if (!ok) return make_error(fmt::format("invalid table name {}", text::debug_quote(table)));
  for (const std::string& n : first)
    if (auto v = validate_column_name(n, dialect); !v) return v;
  if (second)
    for (const std::string& n : *second)
      if (auto v = validate_column_name(n, dialect); !v) return v;
  if (further)
    if (auto v = validate_column_name(*further, dialect); !v) return v;
  return {};
}

// An absent schema and an empty one are treated alike: the table name is returned unchanged.
std::string qualified_table_name(std::string_view table, const std::optional<std::string>& schema) {
  if (schema && !schema->empty()) return fmt::format("{}.{}", *schema, table);
  return std::string(table);
}

// Splits at the first dot, the same place validate_write_target looks at, so "shop.orders" becomes
// `shop`.`orders`. Backticks inside the name are not escaped, so it has to be validated
// beforehand.
std::string mysql_table_name(std::string_view qualified) {
  const std::size_t dot = qualified.find('.');
  if (dot == std::string_view::npos) return fmt::format("`{}`", qualified);
  return fmt::format("`{}`.`{}`", qualified.substr(0, dot), qualified.substr(dot + 1));
}

// Makes an identifier that can be written without quotes. The prefix gives it a letter at the
// start even when the id begins with a digit: "7-a" becomes "sp_7_a".
std::string node_savepoint_name(std::string_view node_id) {
  std::string out = "sp_";
  std::size_t pos = 0;
  while (pos < node_id.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next_scalar(node_id, pos);
    // A position that has not moved means no character could be read there. One byte is then
    // skipped by hand, or the loop would never end.
    if (pos == start) {
      ++pos;
      out += '_';
      continue;
    }
    // Letters and digits beyond ASCII are kept with their original bytes. Any other character
    // becomes a single "_", however many bytes it has.
    const bool keep = (cp < 0x80 && ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                                     (cp >= '0' && cp <= '9') || cp == '_')) ||
                      (cp >= 0x80 && (text::is_alphabetic(cp) || text::is_numeric(cp)));
    if (keep)
      out.append(node_id.substr(start, pos - start));
    else
      out += '_';
  }
  return out;
}

// Pieces are trimmed and empty ones dropped, so "A; ;B;" gives "A" and "B".
std::vector<std::string> split_sql_statements(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t semi = text.find(';', start);
    const std::string_view piece =
        text::trim(text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (!piece.empty()) out.emplace_back(piece);
    // The end is tested after the piece is stored, so a last statement without a semicolon is
    // kept.
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

// Returns nothing when there are no columns, as there is no table to describe. Names and types go
// into the text as given.
std::optional<std::string> build_create_table_sql(std::string_view table, const std::vector<CreateColumn>& columns,
                                                  bool if_not_exists) {
  if (columns.empty()) return std::nullopt;
  std::string body;
  std::vector<std::string> pk;
  for (const CreateColumn& c : columns) {
    if (!body.empty()) body += ",\n";
    body += fmt::format("  {} {}{}", c.name, c.type, c.nullable ? "" : " NOT NULL");
    if (c.primary_key) pk.push_back(c.name);
  }
  // The key is a clause of its own rather than a mark on each column, so that it can span several:
  // a and b give "PRIMARY KEY (a, b)".
  if (!pk.empty()) body += fmt::format(",\n  PRIMARY KEY ({})", fmt::join(pk, ", "));
  return fmt::format("CREATE TABLE {}{} (\n{}\n)", if_not_exists ? "IF NOT EXISTS " : "", table, body);
}

// Builds the query that finds the key of the row whose hash columns equal those of the record. On
// PostgreSQL, code "x" and a null region give "WHERE code = $1 AND region IS NULL" with the single
// value "x". An empty column list fails in the WHERE builder.
Result<IdentityLookup> build_identity_lookup_query(std::string_view dialect, std::string_view table,
                                                   const std::optional<std::string>& schema,
                                                   const std::vector<std::string>& hash_columns,
                                                   std::string_view key_column, const json::Json& record,
                                                   const std::optional<DbFunctions>& functions) {
  const bool mysql = dialect == "mysql";
  std::vector<KeySpec> specs;
  RowPairs pairs;
  for (const std::string& column : hash_columns) {
    auto it = record.is_object() ? record.find(column) : record.end();
    // Missing fields count as null. They need IS NULL because "= NULL" is true for no row, and for
    // a record that is not an object this test stops before the iterator is used.
    const bool null = !record.is_object() || it == record.end() || it->is_null();
    specs.push_back({column, null ? "IS NULL" : "=", "AND"});
    if (!null) pairs.emplace_back(column, *it);
  }
  // Null columns have no entry in the pairs, which the builder accepts because IS NULL asks for no
  // value. Numbers start at 1, as the query has no other parameters.
  auto where = build_key_where_clause(hash_columns, specs, pairs, functions, dialect != "postgresql", 1, mysql);
  if (!where) return std::move(where).take_error();
  const std::string qualified = qualified_table_name(table, schema);
  const std::string select = mysql ? fmt::format("`{}`", key_column) : std::string(key_column);
  return IdentityLookup{
      fmt::format("SELECT {} FROM {} WHERE {}", select, mysql ? mysql_table_name(qualified) : qualified, where->text),
      std::move(where->values)};
}

}  // namespace velmora::db::sql_write
