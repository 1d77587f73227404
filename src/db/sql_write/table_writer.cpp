#include "db/sql_write/table_writer.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/text.h"
#include "db/sql_write/statement_builders.h"
#include "db/sql_write/write_values.h"
#include "runtime/blocking_pool.h"

namespace velmora::db::sql_write {

namespace {

// Rows of one multi-row statement: enough to save the round trips, few enough that a failed
// one costs little to write again row by row.
constexpr std::size_t kRowsPerStatement = 500;

struct Statement {
  std::string sql;
  std::vector<json::Json> params;
};

// Gives the values a multi-row statement took back to their rows, for the writes one by one.
void give_back_values(Statement& st, std::vector<RowPairs>& group, std::size_t begin, std::size_t stop,
                      const std::vector<bool>& bound) {
  std::size_t next = 0;
  for (std::size_t r = begin; r < stop; ++r)
    for (std::size_t c = 0; c < group[r].size() && c < bound.size(); ++c)
      if (bound[c] && next < st.params.size()) group[r][c].second = std::move(st.params[next++]);
}

class RecordWriter {
 public:
  RecordWriter(StatementSession& session, TableWriteSpec& spec)
      : s_(session), spec_(spec), style_(session.style()), question_(style_ != SqlStyle::postgres) {
    target_ = qualified_table_name(spec.table, spec.schema);
    if (style_ == SqlStyle::mysql) target_ = mysql_table_name(target_);
    if (spec.key_fields) keys_ = *spec.key_fields;
    returning_ = spec.generated_key_column &&
                 (spec.mode == "insert" || spec.mode == "truncate_insert" || spec.mode == "upsert");
  }

  Result<TableWriteResult> run(WriteClock::time_point start) {
    if (!spec_.custom_sql) {
      if (auto ok = validate_write_target(qualified_table_name(spec_.table, spec_.schema), keys_,
                                         spec_.include_columns, spec_.generated_key_column, dialect_word());
          !ok)
        return std::move(ok).take_error();
    }
    if (auto ok = check_write_mode(spec_.mode, dialect_word()); !ok) return std::move(ok).take_error();
    if (auto ok = check_key_match_for_upsert(spec_.mode, spec_.key_specs); !ok) return std::move(ok).take_error();
    if (spec_.pre_sql)
      if (auto ok = run_sql_pieces(s_, *spec_.pre_sql, "Pre-SQL"); !ok) return std::move(ok).take_error();
    if (spec_.mode == "truncate_insert") {
      const bool sqlite = style_ == SqlStyle::sqlite;
      const std::string sql = sqlite ? "DELETE FROM " + target_ : "TRUNCATE TABLE " + target_;
      if (auto ok = s_.execute_plain(sql); !ok)
        return make_error(fmt::format("{} failed: {}", sqlite ? "DELETE" : "TRUNCATE", ok.error()));
    }
    const std::size_t slice = std::max<std::uint64_t>(spec_.row_count, 1);
    s_.begin_records();
    Result<void> walked = walk_records(slice);
    Result<void> ended = s_.end_records();
    if (!ended) return make_error(fmt::format("COMMIT failed: {}", ended.error()));
    if (!walked) return std::move(walked).take_error();
    if (spec_.post_sql)
      if (auto ok = run_sql_pieces(s_, *spec_.post_sql, "Post-SQL"); !ok) return std::move(ok).take_error();
    result_.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(WriteClock::now() - start).count());
    return std::move(result_);
  }

 private:
  std::string_view dialect_word() const {
    switch (style_) {
      case SqlStyle::postgres: return "postgresql";
      case SqlStyle::mysql: return "mysql";
      case SqlStyle::sqlite: return "sqlite";
    }
    return "postgresql";
  }
  std::string name(std::string_view n) const { return style_ == SqlStyle::mysql ? fmt::format("`{}`", n) : std::string(n); }
  bool is_key(std::string_view column) const { return std::find(keys_.begin(), keys_.end(), column) != keys_.end(); }
  bool insert_family() const { return spec_.mode == "insert" || spec_.mode == "truncate_insert" || spec_.mode == "upsert"; }

  // The record's columns, checked; an empty list means the record is skipped.
  bool selected(const std::string& column) const {
    const auto& inc = spec_.include_columns;
    const auto& exc = spec_.exclude_columns;
    return (!inc || std::find(inc->begin(), inc->end(), column) != inc->end()) &&
           (!exc || std::find(exc->begin(), exc->end(), column) == exc->end());
  }
  // The record's columns to write, its values moved out (custom SQL reads the record itself).
  RowPairs take_columns(json::Json& record) const {
    if (spec_.custom_sql) return select_write_columns(record, spec_.include_columns, spec_.exclude_columns);
    RowPairs out;
    if (!record.is_object()) return out;
    out.reserve(record.size());
    for (auto it = record.begin(); it != record.end(); ++it)
      if (selected(it.key())) out.emplace_back(it.key(), std::move(*it));
    return out;
  }
  bool same_columns(const json::Json& record, const RowPairs& head) const {
    if (!record.is_object()) return false;
    std::size_t k = 0;
    for (auto it = record.begin(); it != record.end(); ++it) {
      if (!selected(it.key())) continue;
      if (k >= head.size() || head[k].first != it.key()) return false;
      ++k;
    }
    return k == head.size();
  }

  Result<RowPairs> columns_of(json::Json& record) const {
    RowPairs pairs = take_columns(record);
    if (!spec_.custom_sql)
      for (const auto& [column, value] : pairs)
        if (auto ok = validate_column_name(column, dialect_word()); !ok) return std::move(ok).take_error();
    return pairs;
  }

  Result<void> row_failed(const std::string& error) {
    if (spec_.on_constraint_error == "stop") return make_error(fmt::format("SinkDB row error: {}", error));
    if (spec_.on_constraint_error == "skip")
      ++result_.skipped;
    else
      ++result_.failed;
    return {};
  }

  Result<void> walk_records(std::size_t slice) {
    std::vector<json::Json>& rows = spec_.rows;
    for (std::size_t begin = 0; begin < rows.size(); begin += slice) {
      ++result_.chunks;
      const std::size_t end = std::min(rows.size(), begin + slice);
      std::size_t i = begin;
      while (i < end) {
        auto pairs = columns_of(rows[i]);
        if (!pairs) return std::move(pairs).take_error();
        if (pairs->empty()) {
          ++result_.skipped;
          ++i;
          continue;
        }
        if (!spec_.custom_sql && insert_family() && !returning_) {
          auto group = write_group(i, end, std::move(*pairs));
          if (!group) return std::move(group).take_error();
          i = *group;
          continue;
        }
        if (auto ok = write_one(rows[i], *pairs); !ok) return ok;
        ++i;
      }
    }
    return {};
  }

  // Consecutive records from `first` with the same columns, as one statement; falls back to one
  // statement per record when it fails. Yields the index after the group.
  Result<std::size_t> write_group(std::size_t first, std::size_t end, RowPairs first_pairs) {
    std::vector<RowPairs> group;
    const auto exprs = build_value_placeholders(first_pairs, spec_.db_functions, true);
    const std::size_t binds =
        static_cast<std::size_t>(std::count_if(exprs.begin(), exprs.end(), [](const auto& e) { return e.binds; }));
    // No column function: every value goes in as it is.
    const bool plain = spec_.mode != "upsert" &&
                       std::all_of(exprs.begin(), exprs.end(), [](const auto& e) { return e.expression == "?"; });
    const std::size_t per_statement = std::clamp<std::size_t>(
        binds == 0 ? kRowsPerStatement : s_.max_parameters() / binds, 1, kRowsPerStatement);
    // A bulk load takes the rest of the slice at once.
    const std::size_t cap = plain ? end - first : per_statement;
    group.push_back(std::move(first_pairs));
    std::size_t next = first + 1;
    while (next < end && group.size() < cap) {
      // Another set of columns is validated (and possibly refused) on its own turn.
      if (!same_columns(spec_.rows[next], group.front())) break;
      group.push_back(take_columns(spec_.rows[next]));
      ++next;
    }
    bool by_statement = group.size() > 1 && statements_undo_on_failure();
    if (plain && group.size() > 1) {
      std::vector<std::string> columns;
      for (const auto& [column, value] : group.front()) columns.push_back(name(column));
      switch (s_.bulk_insert(target_, columns, group)) {
        case StatementSession::BulkOutcome::written: result_.written += group.size(); return next;
        case StatementSession::BulkOutcome::failed: by_statement = false; break;
        case StatementSession::BulkOutcome::not_applicable: break;
      }
    }
    for (std::size_t begin = 0; begin < group.size(); begin += per_statement) {
      const std::size_t stop = std::min(group.size(), begin + per_statement);
      if (by_statement && stop - begin > 1) {
        std::vector<bool> bound;
        Statement st = insert_statement(group, begin, stop, &bound);
        const bool done = s_.execute(st.sql, st.params, false).ok();
        give_back_values(st, group, begin, stop, bound);
        if (done) {
          result_.written += stop - begin;
          continue;
        }
      }
      for (std::size_t k = begin; k < stop; ++k)
        if (auto ok = write_one(spec_.rows[first + k], group[k]); !ok) return std::move(ok).take_error();
    }
    return next;
  }

  bool statements_undo_on_failure() {
    if (!undo_on_failure_)
      undo_on_failure_ = s_.failed_statements_write_nothing(qualified_table_name(spec_.table, spec_.schema));
    return *undo_on_failure_;
  }

  Result<void> write_one(const json::Json& record, const RowPairs& pairs) {
    Statement st;
    bool want_key = false;
    if (spec_.custom_sql) {
      const bool numbered = style_ == SqlStyle::postgres;
      st.sql = numbered ? spec_.custom_sql->numbered_text : spec_.custom_sql->question_text;
      auto params = collect_custom_sql_params(*spec_.custom_sql, record, numbered);
      if (!params) return std::move(params).take_error();
      st.params = std::move(*params);
    } else {
      auto built = statement_for(pairs);
      if (!built) return std::move(built).take_error();
      st = std::move(*built);
      want_key = returning_;
    }
    auto done = s_.execute(st.sql, st.params, want_key);
    if (!done) return row_failed(done.error());
    ++result_.written;
    if (want_key && *done) result_.generated_keys.push_back(std::move(**done));
    return {};
  }

  Result<Statement> statement_for(const RowPairs& pairs) const {
    if (insert_family()) {
      std::vector<RowPairs> one{pairs};
      Statement st = insert_statement(one, 0, 1, nullptr);
      if (returning_ && style_ == SqlStyle::postgres) st.sql += " RETURNING " + *spec_.generated_key_column;
      return st;
    }
    if (spec_.mode == "update") return update_statement(pairs);
    if (spec_.mode == "merge") return merge_statement(pairs);
    auto where = build_key_where_clause(keys_, spec_.key_specs, pairs, spec_.db_functions, question_, 1,
                                        style_ == SqlStyle::mysql);
    if (!where) return std::move(where).take_error();
    return Statement{fmt::format("DELETE FROM {} WHERE {}", target_, where->text), std::move(where->values)};
  }

  // The rows [begin, stop) of the group as one statement; their bound values move into it, and
  // `bound` (when given) tells which columns took one, for give_back_values.
  Statement insert_statement(std::vector<RowPairs>& group, std::size_t begin, std::size_t stop,
                             std::vector<bool>* bound) const {
    const RowPairs& head = group[begin];
    Statement st;
    std::string columns;
    for (const auto& [column, value] : head) {
      if (!columns.empty()) columns += ", ";
      columns += name(column);
    }
    const bool sqlite_upsert = style_ == SqlStyle::sqlite && spec_.mode == "upsert";
    st.sql = fmt::format("{} {} ({}) VALUES ", sqlite_upsert ? "INSERT OR REPLACE INTO" : "INSERT INTO", target_, columns);
    std::size_t number = 1;
    std::vector<ValueExpression> exprs;
    std::string row_text;
    for (std::size_t r = begin; r < stop; ++r) {
      // With "?" every row reads the same; numbered placeholders go on counting.
      if (r == begin || !question_) {
        exprs = build_value_placeholders(group[r], spec_.db_functions, question_, number);
        row_text = "(";
        for (std::size_t c = 0; c < exprs.size(); ++c) {
          if (c > 0) row_text += ", ";
          row_text += exprs[c].expression;
        }
        row_text += ')';
      }
      if (r > begin) st.sql += ", ";
      st.sql += row_text;
      for (std::size_t c = 0; c < exprs.size(); ++c) {
        if (exprs[c].binds) {
          st.params.push_back(std::move(group[r][c].second));
          ++number;
        }
      }
    }
    if (bound) {
      bound->clear();
      for (const ValueExpression& e : exprs) bound->push_back(e.binds);
    }
    if (spec_.mode == "upsert") st.sql += upsert_clause(head);
    return st;
  }

  std::string upsert_clause(const RowPairs& pairs) const {
    const std::optional<std::string>& gen = spec_.generated_key_column;
    std::vector<std::string> updates;
    if (style_ == SqlStyle::postgres) {
      for (const auto& [column, value] : pairs)
        if (!is_key(column) && (!gen || column != *gen)) updates.push_back(fmt::format("{} = EXCLUDED.{}", column, column));
      const std::string keys = fmt::format("{}", fmt::join(keys_, ", "));
      if (!updates.empty()) return fmt::format(" ON CONFLICT ({}) DO UPDATE SET {}", keys, fmt::join(updates, ", "));
      if (returning_ && !keys_.empty())
        return fmt::format(" ON CONFLICT ({}) DO UPDATE SET {} = EXCLUDED.{}", keys, keys_.front(), keys_.front());
      return fmt::format(" ON CONFLICT ({}) DO NOTHING", keys);
    }
    if (style_ == SqlStyle::mysql) {
      for (const auto& [column, value] : pairs)
        if (!gen || column != *gen) updates.push_back(fmt::format("`{}` = VALUES(`{}`)", column, column));
      // The updated row's own id becomes the statement's insert id: without it an update
      // would report whatever id the connection generated last.
      if (gen) updates.push_back(fmt::format("`{}` = LAST_INSERT_ID(`{}`)", *gen, *gen));
      if (updates.empty()) updates.push_back(fmt::format("`{}` = `{}`", pairs.front().first, pairs.front().first));
      return fmt::format(" ON DUPLICATE KEY UPDATE {}", fmt::join(updates, ", "));
    }
    return {};
  }

  Result<Statement> update_statement(const RowPairs& pairs) const {
    RowPairs non_key;
    for (const auto& p : pairs)
      if (!is_key(p.first)) non_key.push_back(p);
    auto exprs = build_value_placeholders(non_key, spec_.db_functions, question_, 1);
    Statement st;
    std::string set;
    for (std::size_t c = 0; c < exprs.size(); ++c) {
      if (c > 0) set += ", ";
      set += fmt::format("{} = {}", name(exprs[c].column), exprs[c].expression);
      if (exprs[c].binds) st.params.push_back(non_key[c].second);
    }
    auto where = build_key_where_clause(keys_, spec_.key_specs, pairs, spec_.db_functions, question_,
                                        st.params.size() + 1, style_ == SqlStyle::mysql);
    if (!where) return std::move(where).take_error();
    st.sql = fmt::format("UPDATE {} SET {} WHERE {}", target_, set, where->text);
    for (json::Json& v : where->values) st.params.push_back(std::move(v));
    return st;
  }

  std::string merge_source(std::string_view column) const {
    const std::string src = fmt::format("source.{}", column);
    if (spec_.db_functions)
      for (const auto& [c, tmpl] : *spec_.db_functions)
        if (c == column) {
          std::string out = tmpl;
          for (std::size_t pos = 0; (pos = out.find("$VALUE", pos)) != std::string::npos; pos += src.size())
            out.replace(pos, 6, src);
          return out;
        }
    return src;
  }

  Result<Statement> merge_statement(const RowPairs& pairs) const {
    std::string on = spec_.merge_condition ? std::string(text::trim(*spec_.merge_condition)) : std::string();
    if (on.empty()) {
      std::vector<std::string> conds;
      for (const std::string& k : keys_) conds.push_back(fmt::format("target.{} = source.{}", k, k));
      on = fmt::format("{}", fmt::join(conds, " AND "));
    }
    if (on.empty()) return make_error("MERGE needs a condition or at least one key column");
    std::vector<std::string> updates, columns, sources;
    json::Json param = json::Json::object();
    for (const auto& [column, value] : pairs) {
      if (!is_key(column)) updates.push_back(fmt::format("{} = {}", column, merge_source(column)));
      columns.push_back(column);
      sources.push_back(merge_source(column));
      const std::string* d = marker_text(value, kDecimalMarker);
      param[column] = d ? json::Json(*d) : value;
    }
    const std::string matched =
        updates.empty() ? std::string() : fmt::format(" WHEN MATCHED THEN UPDATE SET {}", fmt::join(updates, ", "));
    Statement st;
    st.sql = fmt::format(
        "MERGE INTO {} AS target USING (SELECT * FROM jsonb_populate_record(NULL::{}, $1)) AS source ON ({}){} WHEN "
        "NOT MATCHED THEN INSERT ({}) VALUES ({})",
        target_, target_, on, matched, fmt::join(columns, ", "), fmt::join(sources, ", "));
    st.params.push_back(std::move(param));
    return st;
  }

  StatementSession& s_;
  // The records are consumed: each value moves into the statement that writes it.
  TableWriteSpec& spec_;
  SqlStyle style_;
  bool question_;
  std::string target_;
  std::vector<std::string> keys_;
  bool returning_ = false;
  TableWriteResult result_;
  std::optional<bool> undo_on_failure_;
};

template <class C, class T>
asio::awaitable<Result<T>> run_on_session(std::shared_ptr<ConnectionPool<C>> pool,
                                          std::unique_ptr<StatementSession> (*make)(C&),
                                          std::function<Result<T>(StatementSession&)> work) {
  auto acquiring = pool->acquire();
  auto lease = co_await std::move(acquiring);
  if (!lease) co_return std::move(lease).take_error();
  // The job owns the connection: a write abandoned by a cancelled wait still gives it back.
  auto held = std::make_shared<typename ConnectionPool<C>::Lease>(std::move(*lease));
  auto job = [held, make, work = std::move(work)]() -> Result<T> {
    std::unique_ptr<StatementSession> session = make(**held);
    Result<T> r = work(*session);
    if (session->broken()) held->discard_on_release();
    return r;
  };
  auto running = runtime::run_blocking(std::move(job));
  Result<T> r = co_await std::move(running);
  co_return r;
}

template <class T>
asio::awaitable<Result<T>> on_any_session(DbConnection connection, std::function<Result<T>(StatementSession&)> work) {
  if (auto pg = connection.postgres()) {
    auto running = run_on_session<PgClientConnection, T>(pg, make_postgres_session, std::move(work));
    co_return co_await std::move(running);
  }
  if (auto my = connection.mysql()) {
    auto running = run_on_session<MysqlClientConnection, T>(my, make_mysql_session, std::move(work));
    co_return co_await std::move(running);
  }
  if (auto lite = connection.sqlite()) {
    auto running = run_on_session<SqliteClientConnection, T>(lite, make_sqlite_session, std::move(work));
    co_return co_await std::move(running);
  }
  // The ODBC writer plugs in here as one more StatementSession.
  co_return make_error("writing through ODBC is not available in this build");
}

}  // namespace

Result<TableWriteResult> write_records(StatementSession& session, TableWriteSpec& spec,
                                       WriteClock::time_point start) {
  RecordWriter writer(session, spec);
  return writer.run(start);
}

Result<void> run_sql_pieces(StatementSession& session, const std::string& sql, const std::string& label) {
  for (const std::string& piece : split_sql_statements(sql))
    if (auto ok = session.execute_plain(piece); !ok) return make_error(fmt::format("{} failed: {}", label, ok.error()));
  return {};
}

asio::awaitable<Result<TableWriteResult>> write_table_rows(DbConnection connection, TableWriteSpec spec,
                                                           WriteClock::time_point start) {
  auto shared = std::make_shared<TableWriteSpec>(std::move(spec));
  std::function<Result<TableWriteResult>(StatementSession&)> work = [shared, start](StatementSession& s) {
    return write_records(s, *shared, start);
  };
  auto running = on_any_session<TableWriteResult>(std::move(connection), std::move(work));
  co_return co_await std::move(running);
}

asio::awaitable<Result<void>> run_labelled_sql(DbConnection connection, std::string sql, std::string label) {
  if (split_sql_statements(sql).empty()) co_return Result<void>();
  std::function<Result<void>(StatementSession&)> work = [sql, label](StatementSession& s) {
    return run_sql_pieces(s, sql, label);
  };
  auto running = on_any_session<void>(std::move(connection), std::move(work));
  Result<void> done = co_await std::move(running);
  // A connection that could not be had fails the step like a statement would.
  if (!done && !done.error().starts_with(label + " failed: "))
    co_return make_error(fmt::format("{} failed: {}", label, done.error()));
  co_return done;
}

}  // namespace velmora::db::sql_write
