/*
 * Turns a filter's conditions into a WHERE clause around the node's own read, so the database
 * returns fewer rows while the filter still checks each one it receives. The work starts in
 * apply_filter_pushdown, which reads the configuration, rules out unsuitable reads, has the
 * database describe the columns and lets build_pushed_query assemble the SQL. Column types become
 * classes, and the class decides which comparisons may be pushed. Each translated predicate
 * carries a flag: exact when it should keep the filter's rows, not exact when it may keep more.
 * PushdownContext is shared by the translators and collects the bound values in the order their
 * placeholders appear in the text.
 */
#include "nodes/source_db/filter_pushdown.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/datetime.h"
#include "base/text.h"
#include "db/sql_identifier.h"
#include "expr/eval_context.h"
#include "expr/operators.h"
#include "monitor/node_events.h"

namespace velmora::nodes::source_db {

namespace {

using Class = PushdownColumnClass;
using expr::BinaryOp;

// Beyond 2^53 a float no longer tells neighbouring integers apart, while SQL compares the
// integer exactly: the engine's reading and the database's would differ at the edge.
constexpr double kExactIntegerFloat = 9007199254740992.0;

bool is_text_class(Class c) {
  return c == Class::ExactTextColumn || c == Class::LooseTextColumn || c == Class::SqliteTextColumn;
}

std::string quoted(const PushdownContext& ctx, std::string_view column) {
  return db::quote_identifier(ctx.dialect == PushdownDialect::MySql, column);
}

// Appends the value and returns its placeholder. With two binds of the query's own,
// first_placeholder is 3, so the first value here gives 3 + 1 - 1 = "$3". The other dialects use
// "?", matched by position alone, so values must be pushed in the order their placeholders stand
// in the SQL.
std::string bind_pushdown_value(PushdownContext& ctx, plan::Value v) {
  ctx.binds.push_back(std::move(v));
  if (ctx.dialect == PushdownDialect::Postgres)
    return fmt::format("${}", ctx.first_placeholder + ctx.binds.size() - 1);
  return "?";
}

std::optional<plan::Decimal> float_to_decimal(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  return plan::Decimal::from_double(d);
}

// Accepts a text or date value only in the ten-character form: "2024-05-01" passes, while
// "2024-5-1" (eight characters) or a text with a time part is refused by the length check.
std::optional<std::string> parse_date_literal(const plan::Value& v) {
  const std::string* t = v.text_payload();
  if (!t || (v.kind() != plan::ValueKind::String && v.kind() != plan::ValueKind::Date)) return std::nullopt;
  if (t->size() != 10 || !datetime::parse_date_with_format(*t, "%Y-%m-%d")) return std::nullopt;
  return *t;
}

// The backslash counts as well, because it is the default LIKE escape in PostgreSQL and MySQL.
bool has_no_like_wildcards(std::string_view s) { return s.find_first_of("%_\\") == std::string_view::npos; }

// Pieces at ',', each trimmed; empty pieces kept (an empty text is one empty piece).
std::vector<std::string> split_trimmed_pieces(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = s.find(',', start);
    out.emplace_back(text::trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) return out;
    // For "a," this sets start to 2, the length of the text; find then reports nothing and substr
    // gives an empty view, so the empty last piece is still added before the return.
    start = comma + 1;
  }
}

// Each piece gets its own bind, so two pieces give "?, ?" or "$3, $4". An empty list would produce
// "IN ()"; the pieces come from split_trimmed_pieces, which returns at least one.
std::string bind_in_list(PushdownContext& ctx, const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) {
    if (!out.empty()) out += ", ";
    out += bind_pushdown_value(ctx, plan::Value::string(p));
  }
  return out;
}

// A column of class OtherColumn is answered like an unknown one, so callers need no separate check
// for types that cannot be pushed.
std::optional<Class> column_class(const PushdownContext& ctx, std::string_view name) {
  auto it = ctx.columns.find(name);
  if (it == ctx.columns.end() || it->second == Class::OtherColumn) return std::nullopt;
  return it->second;
}

// Gives the column's name and class when the expression is a plain field reference to a column
// that can be pushed. Anything else, including a reference whose input name starts with "__",
// gives nothing and stays with the engine.
std::optional<std::pair<std::string, Class>> resolve_pushdown_column(const PushdownContext& ctx,
                                                                     const expr::ExprNode& e) {
  std::string name;
  if (const auto* f = e.as<expr::FieldRefNode>()) {
    if (f->input.starts_with("__")) return std::nullopt;
    name = f->field;
  } else if (const auto* d = e.as<expr::DirectFieldRefNode>()) {
    name = d->field;
  } else {
    return std::nullopt;
  }
  auto c = column_class(ctx, name);
  if (!c) return std::nullopt;
  return std::make_pair(std::move(name), *c);
}

// Gives the constant an expression stands for: a literal, or var("name") looked up now and bound
// as a value. No result means the expression is not such a constant, which differs from a result
// holding null.
std::optional<plan::Value> resolve_pushdown_value(const PushdownContext& ctx, const expr::ExprNode& e) {
  if (const auto* lit = e.as<expr::LiteralNode>()) {
    return std::visit(
        [](const auto& v) -> plan::Value {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) return plan::Value();
          else if constexpr (std::is_same_v<T, bool>) return plan::Value::boolean(v);
          else if constexpr (std::is_same_v<T, std::int64_t>) return plan::Value::integer(v);
          else if constexpr (std::is_same_v<T, double>) return plan::Value::floating(v);
          else return plan::Value::string(v);
        },
        lit->value);
  }
  if (const auto* call = e.as<expr::FunctionCallNode>()) {
    if (text::to_lower(call->name) != "var" || call->args.empty()) return std::nullopt;
    const auto* name = call->args[0].as<expr::LiteralNode>();
    if (!name || !std::holds_alternative<std::string>(name->value)) return std::nullopt;
    const plan::Value* v = expr::find_variable(ctx.variables, std::get<std::string>(name->value));
    // A variable that is not set becomes an empty value rather than a refusal, so the comparison
    // is still rendered.
    return v ? *v : plan::Value();
  }
  return std::nullopt;
}

// The default branch stands for Gte; the comparison cases of translate_expr_to_sql let no operator
// through beyond the six.
std::string_view sql_operator(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq: return "=";
    case BinaryOp::Ne: return "<>";
    case BinaryOp::Lt: return "<";
    case BinaryOp::Lte: return "<=";
    case BinaryOp::Gt: return ">";
    default: return ">=";
  }
}

bool is_ordering(BinaryOp op) { return op != BinaryOp::Eq && op != BinaryOp::Ne; }

// The number to bind against a numeric column, or nothing when the pairing would not keep the
// filter's rows.
std::optional<plan::Value> numeric_operand(const PushdownContext& ctx, Class cls, BinaryOp op, const plan::Value& v) {
  const bool sqlite = ctx.dialect == PushdownDialect::Sqlite;
  switch (v.kind()) {
    case plan::ValueKind::Int:
      // The engine compares an Int with a float column through a tolerance on equality.
      if (cls == Class::FloatColumn && !is_ordering(op)) return std::nullopt;
      return sqlite ? v : plan::Value::decimal(plan::Decimal::from_i64(v.as_int()));
    case plan::ValueKind::Float: {
      const double d = v.as_float();
      if (!std::isfinite(d)) return std::nullopt;
      // Equality of floats is tolerant in the engine and exact in SQL.
      if (cls != Class::NumberColumn && !is_ordering(op)) return std::nullopt;
      if (cls == Class::IntegerColumn && std::fabs(d) >= kExactIntegerFloat) return std::nullopt;
      if (sqlite) return v;
      auto dec = float_to_decimal(d);
      if (!dec) return std::nullopt;
      return plan::Value::decimal(*dec);
    }
    case plan::ValueKind::Decimal:
      if (cls == Class::FloatColumn) return std::nullopt;
      return v;
    default: return std::nullopt;
  }
}

// Renders "column operator value" by the rules of the column's class. Each refusal comes before
// the value is bound, so a missing result leaves ctx.binds untouched.
std::optional<PushedPredicate> render_comparison(PushdownContext& ctx, const std::string& column, Class cls,
                                                 BinaryOp op, const plan::Value& v) {
  // A comparison with null matches no row, whatever the operator, so a constant false condition
  // stands in and nothing is bound.
  if (v.is_null()) return PushedPredicate{"1=0", true};
  const std::string col = quoted(ctx, column);
  const std::string_view sop = sql_operator(op);
  switch (cls) {
    case Class::IntegerColumn:
    case Class::NumberColumn:
    case Class::FloatColumn: {
      auto operand = numeric_operand(ctx, cls, op, v);
      if (!operand) return std::nullopt;
      return PushedPredicate{fmt::format("{} {} {}", col, sop, bind_pushdown_value(ctx, std::move(*operand))), true};
    }
    case Class::ExactTextColumn:
      // Equality on these columns means the same in both places, but text ordering in the database
      // follows its collation, which may differ from the engine's.
      if (is_ordering(op) || v.kind() != plan::ValueKind::String) return std::nullopt;
      return PushedPredicate{fmt::format("{} {} {}", col, sop, bind_pushdown_value(ctx, v)), true};
    case Class::LooseTextColumn:
      // The database may treat more texts as equal here, such as "abc" and "ABC" under a
      // case-insensitive collation. For "=" that only widens the result, hence the false flag;
      // "<>" would lose rows the filter keeps, so it is refused.
      if (op != BinaryOp::Eq || v.kind() != plan::ValueKind::String) return std::nullopt;
      return PushedPredicate{fmt::format("{} = {}", col, bind_pushdown_value(ctx, v)), false};
    case Class::DateColumn: {
      auto date = parse_date_literal(v);
      if (!date) return std::nullopt;
      return PushedPredicate{
          fmt::format("{} {} CAST({} AS DATE)", col, sop, bind_pushdown_value(ctx, plan::Value::string(*date))), true};
    }
    case Class::DateTimeColumn: {
      if (!is_ordering(op)) return std::nullopt;
      auto date = parse_date_literal(v);
      if (!date) return std::nullopt;
      // A date-time compared with a date text: later on the same day is greater, so only "<"
      // and ">=" keep their meaning; the other two widen to the whole day.
      const bool less = op == BinaryOp::Lt || op == BinaryOp::Lte;
      const bool exact = op == BinaryOp::Lt || op == BinaryOp::Gte;
      // With "2024-05-01", "> date" goes out as ">= CAST(... AS DATE)" and "<= date" as "<=", both
      // against midnight of that day and flagged as not exact. "<" and ">=" go out unchanged and
      // keep the exact flag.
      return PushedPredicate{fmt::format("{} {} CAST({} AS DATE)", col, less ? (exact ? "<" : "<=") : ">=",
                                         bind_pushdown_value(ctx, plan::Value::string(*date))),
                             exact};
    }
    case Class::BoolColumn: {
      if (is_ordering(op) || v.kind() != plan::ValueKind::Bool) return std::nullopt;
      if (ctx.dialect == PushdownDialect::MySql) {
        // Any non-zero TINYINT(1) reads as true, so true is "not 0" rather than "= 1".
        const bool want_true = v.as_bool() == (op == BinaryOp::Eq);
        // The value and the operator fold into one wish: "= true" and "<> false" give "<> 0",
        // while "<> true" and "= false" give "= 0". Nothing is bound.
        return PushedPredicate{fmt::format("{} {} 0", col, want_true ? "<>" : "="), true};
      }
      return PushedPredicate{fmt::format("{} {} {}", col, sop, bind_pushdown_value(ctx, v)), true};
    }
    case Class::SqliteTextColumn:
      if (v.kind() != plan::ValueKind::String) return std::nullopt;
      // Orderings are pushed for these columns too, since SQLite compares text byte by byte under
      // its default collation.
      return PushedPredicate{fmt::format("{} {} {}", col, sop, bind_pushdown_value(ctx, v)), true};
    case Class::OtherColumn: return std::nullopt;
  }
  return std::nullopt;
}

// Swaps the direction for a comparison written with the constant first: "5 < age" becomes "age >
// 5". Equality and inequality read the same both ways and are returned unchanged.
BinaryOp mirrored(BinaryOp op) {
  switch (op) {
    case BinaryOp::Lt: return BinaryOp::Gt;
    case BinaryOp::Gt: return BinaryOp::Lt;
    case BinaryOp::Lte: return BinaryOp::Gte;
    case BinaryOp::Gte: return BinaryOp::Lte;
    default: return op;
  }
}

// Translates like, contains, starts_with and ends_with on a text column with a constant text. For
// the last three the text must be free of wildcards, as it is placed between "%" signs: contains
// with "ab" binds "%ab%".
std::optional<PushedPredicate> translate_like_call(PushdownContext& ctx, const expr::FunctionCallNode& call) {
  const std::string& n = call.name;
  if ((n != "like" && n != "contains" && n != "starts_with" && n != "ends_with") || call.args.size() < 2)
    return std::nullopt;
  auto column = resolve_pushdown_column(ctx, call.args[0]);
  if (!column || !is_text_class(column->second)) return std::nullopt;
  auto value = resolve_pushdown_value(ctx, call.args[1]);
  if (!value || value->kind() != plan::ValueKind::String) return std::nullopt;
  const std::string& t = value->as_string();
  std::string pattern;
  if (n == "like") {
    // A "%" or "_" is wanted in a like pattern, but a backslash is not read alike by each
    // database: PostgreSQL and MySQL take it as an escape by default, SQLite as an ordinary
    // character.
    if (t.find('\\') != std::string::npos) return std::nullopt;
    pattern = t;
  } else {
    if (!has_no_like_wildcards(t)) return std::nullopt;
    pattern = n == "contains" ? "%" + t + "%" : n == "starts_with" ? t + "%" : "%" + t;
  }
  // Only the exact text class keeps the exact flag. SQLite's LIKE, for one, ignores the case of
  // ASCII letters by default and so may match more rows.
  return PushedPredicate{fmt::format("{} LIKE {}", quoted(ctx, column->first),
                                     bind_pushdown_value(ctx, plan::Value::string(std::move(pattern)))),
                         column->second == Class::ExactTextColumn};
}

// "(a AND b)", or the side that translated alone as a wider condition.
std::optional<PushedPredicate> join_and(std::optional<PushedPredicate> l, std::optional<PushedPredicate> r) {
  if (l && r) return PushedPredicate{fmt::format("({} AND {})", l->sql, r->sql), l->exact && r->exact};
  // Leaving out one side of an AND can only let more rows through, so the other side is still
  // usable. The failed side has left no binds behind, so only the flag changes.
  if (l) return PushedPredicate{std::move(l->sql), false};
  if (r) return PushedPredicate{std::move(r->sql), false};
  return std::nullopt;
}

// "(a OR b)" only when both translated; otherwise the values both added are taken back.
std::optional<PushedPredicate> join_or(PushdownContext& ctx, std::size_t mark, std::optional<PushedPredicate> l,
                                       std::optional<PushedPredicate> r) {
  if (l && r) return PushedPredicate{fmt::format("({} OR {})", l->sql, r->sql), l->exact && r->exact};
  // Keeping one side of an OR would lose the rows that only the other side matches, so the whole
  // is given up. The side that did translate has already pushed its values, and they must go or
  // later placeholders would no longer line up.
  ctx.binds.resize(mark);
  return std::nullopt;
}

// Tells whether the byte before "order" belongs to a longer word. Bytes above ASCII are judged
// singly by their value, not decoded as UTF-8 sequences.
bool is_word_byte(unsigned char b) {
  if (b < 0x80) return std::isalnum(b) || b == '_';
  if (b < 0xAA) return false;
  return text::is_alphabetic(b) || text::is_numeric(b);
}

}  // namespace

// Any name beginning with "postgres" counts, so "postgresql" does too; the other names must match
// in full, and the comparison is case-sensitive.
std::optional<PushdownDialect> pushdown_dialect(std::string_view d) {
  if (d.size() >= 8 && d.starts_with("postgres")) return PushdownDialect::Postgres;
  if (d == "mysql" || d == "mariadb") return PushdownDialect::MySql;
  if (d == "sqlite") return PushdownDialect::Sqlite;
  return std::nullopt;
}

// Scans the query once, tracking the open quote character and the parenthesis depth, and reports
// an ORDER BY only outside both. One inside a subquery or an OVER (...) clause does not count,
// since it does not sort the final result.
bool has_top_level_order_by(std::string_view sql) {
  const std::string s = text::to_lower(sql);
  char quote = 0;
  long depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      // A doubled quote inside a literal, as in 'it''s', closes the literal and reopens it at the
      // next character, so the scan remains in step.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == 'o' && depth == 0 && s.compare(i, 5, "order") == 0) {
      // Without this test the tail of a longer name would match, as in "border by".
      if (i > 0 && is_word_byte(static_cast<unsigned char>(s[i - 1]))) continue;
      std::string_view rest = text::trim_start(std::string_view(s).substr(i + 5));
      if (rest.starts_with("by")) return true;
    }
  }
  return false;
}

// Maps the type name the database reported to the class that sets the comparison rules. PostgreSQL
// and MySQL names must match in full after trimming and upper-casing; SQLite, where a column may
// be declared with any type name, is matched by parts of the name.
PushdownColumnClass classify_column_type(PushdownDialect dialect, std::string_view type_name) {
  std::string t(text::trim(text::to_upper(type_name)));
  auto is_any = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
      if (t == n) return true;
    return false;
  };
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  switch (dialect) {
    case PushdownDialect::Postgres:
      if (is_any({"INT2", "INT4", "INT8", "SMALLINT", "INTEGER", "BIGINT"})) return Class::IntegerColumn;
      if (is_any({"NUMERIC", "DECIMAL"})) return Class::NumberColumn;
      if (is_any({"FLOAT8", "DOUBLE PRECISION"})) return Class::FloatColumn;
      if (is_any({"TEXT", "NAME", "VARCHAR", "CHARACTER VARYING"})) return Class::ExactTextColumn;
      if (is_any({"CHAR", "BPCHAR", "CHARACTER", "CITEXT"})) return Class::LooseTextColumn;
      if (t == "DATE") return Class::DateColumn;
      if (t == "TIMESTAMP") return Class::DateTimeColumn;
      if (is_any({"BOOL", "BOOLEAN"})) return Class::BoolColumn;
      // REAL/FLOAT4 among them: read back through its text, it no longer equals the stored value.
      return Class::OtherColumn;
    case PushdownDialect::MySql:
      while (t.ends_with(" UNSIGNED")) t.resize(t.size() - 9);
      // The sign suffix is gone by now: "BIGINT UNSIGNED" has been cut by nine characters to
      // "BIGINT".
      if (is_any({"TINYINT", "SMALLINT", "MEDIUMINT", "INT", "INTEGER", "BIGINT"})) return Class::IntegerColumn;
      if (is_any({"DECIMAL", "NUMERIC"})) return Class::NumberColumn;
      if (is_any({"REAL", "DOUBLE"})) return Class::FloatColumn;
      if (is_any({"CHAR", "VARCHAR", "TINYTEXT", "TEXT", "MEDIUMTEXT", "LONGTEXT"})) return Class::LooseTextColumn;
      if (t == "DATE") return Class::DateColumn;
      if (is_any({"DATETIME", "TIMESTAMP"})) return Class::DateTimeColumn;
      if (is_any({"BOOL", "BOOLEAN"})) return Class::BoolColumn;
      return Class::OtherColumn;
    case PushdownDialect::Sqlite:
      // The order of these tests matters, because a name may contain several parts and the first
      // hit wins. INT comes first, as in SQLite's own affinity rules.
      if (has("INT")) return Class::IntegerColumn;
      if (has("CHAR") || has("CLOB") || has("TEXT")) return Class::SqliteTextColumn;
      // Numeric affinity stores binary floats (or integers): only orderings push.
      if (has("REAL") || has("FLOA") || has("DOUB") || has("NUMERIC") || has("DECIMAL")) return Class::FloatColumn;
      // SQLite has no date storage type, so columns declared as dates or times are compared as
      // text.
      if (has("DATE") || has("TIME")) return Class::SqliteTextColumn;
      return Class::OtherColumn;
  }
  return Class::OtherColumn;
}

std::map<std::string, PushdownColumnClass, std::less<>> classify_columns(PushdownDialect dialect,
                                                                         const std::vector<db::DescribedColumn>& cols) {
  std::map<std::string, PushdownColumnClass, std::less<>> out;
  for (const db::DescribedColumn& c : cols) {
    auto [it, fresh] = out.emplace(c.name, classify_column_type(dialect, c.type_name));
    // Two result columns of the same name, common after a join, would make a reference ambiguous
    // in the outer WHERE. The name is marked as not pushable and stays so however often it
    // repeats.
    if (!fresh) it->second = Class::OtherColumn;
  }
  return out;
}

// The query is going to stand inside parentheses, where a closing semicolon would be a syntax
// error: "SELECT 1;; " becomes "SELECT 1".
std::string strip_trailing_semicolons(std::string_view sql) {
  std::string_view s = text::trim_end(sql);
  while (s.ends_with(';')) s.remove_suffix(1);
  return std::string(text::trim_end(s));
}

// Translates one clause of a visual filter. The null tests work for any class that can be pushed,
// the orderings only for integer columns, and the remaining operators only for text columns in a
// case-sensitive filter.
std::optional<PushedPredicate> translate_visual_clause(PushdownContext& ctx, const filter::VisualClause& clause,
                                                       bool case_sensitive) {
  auto cls = column_class(ctx, clause.field);
  if (!cls) return std::nullopt;
  const std::string col = quoted(ctx, clause.field);
  const std::string& op = clause.op;
  if (op == "is_null") return PushedPredicate{col + " IS NULL", true};
  if (op == "not_null") return PushedPredicate{col + " IS NOT NULL", true};
  if (op == ">" || op == "<" || op == ">=" || op == "<=") {
    if (*cls != Class::IntegerColumn) return std::nullopt;
    auto d = expr::value_as_float(plan::Value::string(std::string(text::trim(clause.value))));
    // The clause holds text, which is read as a float: " 10 " gives 10. Text that is not a number,
    // infinities and magnitudes from 2^53 up are refused, because there the float may no longer
    // match the integer the database compares exactly.
    if (!d || !std::isfinite(*d) || std::fabs(*d) >= kExactIntegerFloat) return std::nullopt;
    auto dec = float_to_decimal(*d);
    if (!dec) return std::nullopt;
    // SQLite binds a Decimal as text; the filter compares floats, so the float is what goes.
    plan::Value operand =
        ctx.dialect == PushdownDialect::Sqlite ? plan::Value::floating(*d) : plan::Value::decimal(*dec);
    // The operator goes into the SQL as written, which works because it is one of the four tested
    // above.
    return PushedPredicate{fmt::format("{} {} {}", col, op, bind_pushdown_value(ctx, std::move(operand))), true};
  }
  // When the filter ignores case, a case-sensitive comparison in SQL would drop rows that it
  // keeps.
  if (!is_text_class(*cls) || !case_sensitive) return std::nullopt;
  const bool exact = *cls == Class::ExactTextColumn;
  if (op == "==") return PushedPredicate{fmt::format("{} = {}", col, bind_pushdown_value(ctx, plan::Value::string(clause.value))), exact};
  // The pieces are trimmed here, whereas "==" binds the clause's text with its spaces: "a, b"
  // looks for "a" and "b".
  if (op == "in") return PushedPredicate{fmt::format("{} IN ({})", col, bind_in_list(ctx, split_trimmed_pieces(clause.value))), exact};
  if (op == "starts" || op == "ends" || op == "contains") {
    if (clause.value.empty() || !has_no_like_wildcards(clause.value)) return std::nullopt;
    std::string pattern = op == "starts" ? clause.value + "%" : op == "ends" ? "%" + clause.value : "%" + clause.value + "%";
    return PushedPredicate{fmt::format("{} LIKE {}", col, bind_pushdown_value(ctx, plan::Value::string(std::move(pattern)))), exact};
  }
  return std::nullopt;
}

// Walks the expression tree and renders what SQL can express. A missing result means the node
// could not be translated, and ctx.binds is then as long as it was on entry; the AND, OR and NOT
// cases depend on that rule for their operands.
std::optional<PushedPredicate> translate_expr_to_sql(PushdownContext& ctx, const expr::ExprNode& e) {
  if (const auto* lit = e.as<expr::LiteralNode>()) {
    // Only a literal true is rendered; any other literal is left to the engine.
    if (const bool* b = std::get_if<bool>(&lit->value); b && *b) return PushedPredicate{"1=1", true};
    return std::nullopt;
  }
  if (const auto* bin = e.as<expr::BinaryOpNode>()) {
    const std::size_t mark = ctx.binds.size();
    switch (bin->op) {
      case BinaryOp::And: {
        // The sides are translated in separate statements because C++ does not fix the order in
        // which function arguments are evaluated, and the left side's values must be bound before
        // the right side's.
        auto l = translate_expr_to_sql(ctx, *bin->left);
        auto r = translate_expr_to_sql(ctx, *bin->right);
        return join_and(std::move(l), std::move(r));
      }
      case BinaryOp::Or: {
        auto l = translate_expr_to_sql(ctx, *bin->left);
        auto r = translate_expr_to_sql(ctx, *bin->right);
        return join_or(ctx, mark, std::move(l), std::move(r));
      }
      case BinaryOp::Eq:
      case BinaryOp::Ne:
      case BinaryOp::Lt:
      case BinaryOp::Lte:
      case BinaryOp::Gt:
      case BinaryOp::Gte: {
        auto col = resolve_pushdown_column(ctx, *bin->left);
        auto val = col ? resolve_pushdown_value(ctx, *bin->right) : std::nullopt;
        BinaryOp op = bin->op;
        // The first attempt takes the column from the left and the constant from the right; if
        // that fails, the sides are exchanged and the operator mirrored. A comparison of two
        // columns fails both ways and is not pushed.
        if (!col || !val) {
          col = resolve_pushdown_column(ctx, *bin->right);
          val = col ? resolve_pushdown_value(ctx, *bin->left) : std::nullopt;
          op = mirrored(op);
        }
        if (!col || !val) return std::nullopt;
        return render_comparison(ctx, col->first, col->second, op, *val);
      }
      default: return std::nullopt;
    }
  }
  if (const auto* un = e.as<expr::UnaryOpNode>()) {
    if (un->op != expr::UnaryOp::Not) return std::nullopt;
    const std::size_t mark = ctx.binds.size();
    auto inner = translate_expr_to_sql(ctx, *un->expr);
    // NOT of a wider condition would be narrower: it would drop rows the filter keeps.
    if (!inner || !inner->exact) {
      // An inner condition that is merely wider has already bound its values, as "name = ?" on a
      // MySQL text column does, so they have to be removed again.
      ctx.binds.resize(mark);
      return std::nullopt;
    }
    return PushedPredicate{fmt::format("NOT ({})", inner->sql), true};
  }
  if (const auto* call = e.as<expr::FunctionCallNode>()) return translate_like_call(ctx, *call);
  if (const auto* n = e.as<expr::IsNullNode>()) {
    auto col = resolve_pushdown_column(ctx, *n->expr);
    if (!col) return std::nullopt;
    return PushedPredicate{quoted(ctx, col->first) + " IS NULL", true};
  }
  if (const auto* n = e.as<expr::IsNotNullNode>()) {
    auto col = resolve_pushdown_column(ctx, *n->expr);
    if (!col) return std::nullopt;
    return PushedPredicate{quoted(ctx, col->first) + " IS NOT NULL", true};
  }
  if (e.is<expr::FieldRefNode>() || e.is<expr::DirectFieldRefNode>()) {
    auto col = resolve_pushdown_column(ctx, e);
    if (!col || col->second != Class::BoolColumn) return std::nullopt;
    // IS TRUE yields false for a null column where the bare column would yield null, so a
    // surrounding NOT gives true for that row instead of null.
    return PushedPredicate{quoted(ctx, col->first) + " IS TRUE", true};
  }
  return std::nullopt;
}

// Translates one condition of the filter. A code condition goes through its expression tree; a
// visual one is pushed only when the filter excludes nulls, and its clauses are joined from left
// to right.
std::optional<PushedPredicate> translate_condition(PushdownContext& ctx, const filter::FilterCondition& c,
                                                   const filter::FilterPlan& plan) {
  if (c.mode == "code") {
    if (!c.expr) return std::nullopt;
    return translate_expr_to_sql(ctx, *c.expr);
  }
  if (c.mode != "visual" || plan.null_behavior != "exclude" || c.clauses.empty()) return std::nullopt;
  const std::size_t mark = ctx.binds.size();
  std::optional<PushedPredicate> running = translate_visual_clause(ctx, c.clauses[0], plan.case_sensitive);
  for (std::size_t i = 1; i < c.clauses.size(); ++i) {
    auto next = translate_visual_clause(ctx, c.clauses[i], plan.case_sensitive);
    // The link to this clause is stored on the one before it, and there is no precedence: a OR b
    // AND c becomes ((a OR b) AND c).
    if (c.clauses[i - 1].logic == "OR") {
      // The mark is taken before the first clause because the running condition holds every value
      // bound since then; when an OR fails, they all go. A later AND can still start over with its
      // own clause, as a wider condition.
      running = join_or(ctx, mark, std::move(running), std::move(next));
    } else {
      running = join_and(std::move(running), std::move(next));
    }
  }
  return running;
}

// Reads the node's "pushdown" object. If it is absent or malformed there is no result, and the
// caller then leaves the query alone without logging. The "filter" text only serves to name the
// filter in messages.
std::optional<PushdownCfg> read_pushdown_cfg(const plan::NodeSpec& spec) {
  const json::Json& config = spec.config();
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("pushdown");
  if (it == config.end() || it->is_null() || !it->is_object()) return std::nullopt;
  PushdownCfg cfg;
  if (auto f = it->find("filter"); f != it->end()) {
    if (!f->is_string()) return std::nullopt;
    cfg.filter = f->get<std::string>();
  }
  auto plan = filter::read_filter_plan(*it);
  if (!plan) return std::nullopt;
  cfg.plan = std::move(*plan);
  return cfg;
}

std::string pushdown_label(const PushdownCfg& cfg) {
  return cfg.filter.empty() ? std::string("filter") : "\"" + cfg.filter + "\"";
}

// Gives the reason not to push that can be known without asking the database, or nothing when
// there is none.
std::optional<std::string> pushdown_refusal_before_describe(const PushdownInputs& in) {
  if (!pushdown_dialect(in.dialect)) return fmt::format("not supported for {}", in.dialect);
  if (in.query_prop.empty()) {
    // Taking ten rows and then filtering them is not the same as filtering and then taking ten. A
    // limit written inside a custom query is no obstacle, since that query is wrapped whole.
    if (in.limit != 0 || in.offset != 0)
      return std::string("the node reads with a row limit/offset, and filtering first would change which rows it keeps");
  } else if (has_top_level_order_by(in.query)) {
    return std::string("the query sorts (ORDER BY): filtering outside it would not keep the order");
  }
  return std::nullopt;
}

// Returns the new query with its binds, or the reason there is none. The dialect is dereferenced
// without a check, so pushdown_refusal_before_describe must have accepted the inputs first.
std::variant<PushedQuery, std::string> build_pushed_query(const PushdownInputs& in, const PushdownCfg& cfg,
                                                          const std::vector<db::DescribedColumn>& columns,
                                                          const plan::LaneVariables* variables,
                                                          const std::vector<plan::Value>& own_binds,
                                                          std::string* message) {
  PushdownContext ctx;
  ctx.dialect = *pushdown_dialect(in.dialect);
  ctx.columns = classify_columns(ctx.dialect, columns);
  ctx.variables = variables;
  ctx.first_placeholder = own_binds.size() + 1;
  if (cfg.plan.conditions.empty()) return std::string("the filter has no conditions");
  std::string where;
  bool exact = true;
  for (const filter::FilterCondition& c : cfg.plan.conditions) {
    auto p = translate_condition(ctx, c, cfg.plan);
    // The conditions are alternatives joined by OR, so leaving one out would lose rows that only
    // it matches. A single failure therefore gives up the whole push.
    if (!p) return std::string("a condition cannot be expressed in SQL with the same meaning");
    if (!where.empty()) where += " OR ";
    where += p->sql;
    // One wider condition makes the whole WHERE wider. The flag affects only the wording of the
    // message, not the query.
    exact = exact && p->exact;
  }
  PushedQuery out;
  if (!in.query_prop.empty()) {
    // The line break before the closing parenthesis keeps a "--" comment at the end of the query
    // from swallowing it. The alias is there because MySQL requires one for a subquery in FROM.
    out.sql = fmt::format("SELECT * FROM (\n{}\n) tq_pushdown WHERE {}", strip_trailing_semicolons(in.query), where);
  } else {
    out.sql = fmt::format("SELECT * FROM {} WHERE {}{}", in.table_reference, where,
                          in.order_by.empty() ? std::string() : " ORDER BY " + in.order_by);
  }
  out.binds = own_binds;
  // The query's own values come first because its placeholders do: with two of them, the filter's
  // "$3" is the third value in the list.
  for (plan::Value& v : ctx.binds) out.binds.push_back(std::move(v));
  if (message)
    *message = fmt::format("{} pushed into the query: WHERE {}{} \u2014 the filter still checks every row it receives",
                           pushdown_label(cfg), where,
                           exact ? "" : " (a wider condition: the rest is checked by the filter)");
  return out;
}

namespace {

void log_pushdown_skipped(const engine::NodeContext& ctx, const std::string& label, const std::string& reason) {
  monitor::emit_node_log(ctx.source, ctx.source.label, "info", 0,
                         fmt::format("{} not pushed into the query: {} \u2014 it runs in the engine as usual", label,
                                     reason),
                         "panel");
}

}  // namespace

// Returns the query to run instead of the node's own, or nothing when the original should run
// unchanged. The context, spec and settings are held by reference across the wait for the
// database, so the caller must keep them alive until this coroutine finishes.
asio::awaitable<std::optional<PushedQuery>> apply_filter_pushdown(const engine::NodeContext& ctx,
                                                                  const plan::NodeSpec& spec,
                                                                  const SourceDbSettings& settings,
                                                                  db::DbConnection conn, std::string query,
                                                                  std::vector<plan::Value> binds) {
  if (settings.pushdown_off) co_return std::nullopt;
  std::optional<PushdownCfg> cfg = read_pushdown_cfg(spec);
  if (!cfg) co_return std::nullopt;
  const std::string label = pushdown_label(*cfg);
  PushdownInputs in;
  in.dialect = settings.connection.dialect;
  in.query_prop = plan::read_prop_text(spec, "query", "");
  in.query = query;
  if (in.query_prop.empty()) {
    // Already checked as identifiers when the node read its settings.
    auto table = plan::read_table_prop(spec);
    const std::string schema = plan::read_prop_text(spec, "querySchema", "public");
    // The table is qualified only for a schema other than "public": "sales" and "orders" give
    // "sales.orders", while an empty schema leaves the bare table name.
    if (table) in.table_reference = schema.empty() || schema == "public" ? *table : schema + "." + *table;
    in.order_by = plan::read_prop_text(spec, "orderBy", "");
    in.limit = plan::read_prop_unsigned(spec, "limit", 0);
    in.offset = plan::read_prop_unsigned(spec, "offset", 0);
  }
  in.own_binds = binds.size();
  // Checked before the column description so that a read which cannot be pushed costs no exchange
  // with the database.
  if (auto refused = pushdown_refusal_before_describe(in)) {
    log_pushdown_skipped(ctx, label, *refused);
    co_return std::nullopt;
  }
  auto describing = db::describe_result_columns(conn, query);
  Result<std::vector<db::DescribedColumn>> columns = co_await std::move(describing);
  if (!columns) {
    // A failed description does not fail the node: the reason is logged and the original query
    // runs.
    log_pushdown_skipped(ctx, label, fmt::format("the database did not describe the query ({})", columns.error()));
    co_return std::nullopt;
  }
  std::string message;
  auto built = build_pushed_query(in, *cfg, *columns, &ctx.variables, binds, &message);
  // The variant holds a text only when the push was given up, and that text is the reason to log.
  if (auto* reason = std::get_if<std::string>(&built)) {
    log_pushdown_skipped(ctx, label, *reason);
    co_return std::nullopt;
  }
  monitor::emit_node_log(ctx.source, ctx.source.label, "info", 0, std::move(message), "panel");
  co_return std::get<PushedQuery>(std::move(built));
}

}  // namespace velmora::nodes::source_db
