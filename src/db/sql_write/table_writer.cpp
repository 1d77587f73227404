/*
 * Turns chunks of JSON records into INSERT, upsert, UPDATE, MERGE or DELETE statements and runs
 * them on whichever database a StatementSession stands for. The awaitable entry points obtain a
 * connection and hand the work to a blocking job, where a RecordWriter walks the spec's records.
 * It tries a bulk read ahead by prepare_table_write, then a bulk load, then multi-row statements,
 * then single rows. Preparation has to come before the write and cut the records as the writer
 * does. A turn of writes can also join several prepared chunks into one bulk. Writing consumes the
 * records, so their order of use matters throughout.
 */
#include "db/sql_write/table_writer.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "base/text.h"
#include "db/sql_identifier.h"
#include "db/sql_write/odbc_statements.h"
#include "db/sql_write/statement_builders.h"
#include "db/sql_write/write_values.h"
#include "runtime/blocking_pool.h"

namespace velmora::db::sql_write {

namespace {

// Rows of one multi-row statement: enough to save the round trips, few enough that a failed
// one costs little to write again row by row.
constexpr std::size_t kRowsPerStatement = 500;
// Rows of one bulk load: a chunk of the default size in one. Each bulk costs the server a
// statement and a transaction of its own, and a bulk that fails is written again row by row.
constexpr std::size_t kRowsPerBulk = 1000;
// How long one turn of chunk writes keeps its connection before it gives it back: other
// writers of the resource waiting for a connection get theirs in the meantime.
constexpr std::chrono::milliseconds kTurnLength{1000};

// SQL text with its bound values in placeholder order. Whoever appends an expression that binds
// must push its value at the same point, or the later values shift onto the wrong placeholders.
struct Statement {
  std::string sql;
  std::vector<json::Json> params;
};

// Gives the values a multi-row statement took back to their rows, for the writes one by one.
void give_back_values(Statement& st, std::vector<RowPairs>& group, std::size_t begin, std::size_t stop,
                      const std::vector<bool>& bound) {
  // Reads the values in the order insert_statement pushed them: row by row, and within a row by
  // column. With two rows, three columns and bound = {true, false, true}, params 0 and 1 return to
  // columns 0 and 2 of the first row, params 2 and 3 to those of the second.
  std::size_t next = 0;
  for (std::size_t r = begin; r < stop; ++r)
    for (std::size_t c = 0; c < group[r].size() && c < bound.size(); ++c)
      if (bound[c] && next < st.params.size()) group[r][c].second = std::move(st.params[next++]);
}

// Whether the record's column goes to the table.
bool column_selected(const TableWriteSpec& spec, const std::string& column) {
  // A list that is absent sets no limit, but an include list that is present and empty selects
  // nothing. A column named in both lists is left out, as both tests must pass. Names are compared
  // exactly, letter case included.
  const auto& inc = spec.include_columns;
  const auto& exc = spec.exclude_columns;
  return (!inc || std::find(inc->begin(), inc->end(), column) != inc->end()) &&
         (!exc || std::find(exc->begin(), exc->end(), column) == exc->end());
}

// Whether the record's selected columns are those of `head`, in its order.
bool same_selected_columns(const TableWriteSpec& spec, const json::Json& record, const RowPairs& head) {
  // A record that is no object never joins a group; it has no columns, and the walk counts it as
  // skipped on its own turn.
  if (!record.is_object()) return false;
  std::size_t k = 0;
  for (auto it = record.begin(); it != record.end(); ++it) {
    // Columns the spec leaves out are passed over without moving k, so records that differ only in
    // those still share one statement.
    if (!column_selected(spec, it.key())) continue;
    if (k >= head.size() || head[k].first != it.key()) return false;
    ++k;
  }
  // Catches a record that ran out of columns early: with a head of a and b, a record holding only
  // a ends with k = 1 and does not match.
  return k == head.size();
}

// The end of the group from `first`: the records after it with its columns, up to `cap` in all.
std::size_t group_end(const TableWriteSpec& spec, std::size_t first, std::size_t end, std::size_t cap,
                      const RowPairs& head) {
  // The first record belongs to its group without a test, so the result is at least first + 1 and
  // the callers' loops advance. From first = 10 with cap = 3 the group ends at 13 at the latest.
  std::size_t next = first + 1;
  while (next < end && next - first < cap && same_selected_columns(spec, spec.rows[next], head)) ++next;
  return next;
}

// No column function: every value goes in as it is.
bool plain_values(const std::vector<ValueExpression>& exprs) {
  // Holds only for expressions built in the "?" style: numbered placeholders would never compare
  // equal, so callers pass question = true even when the session is PostgreSQL.
  return std::all_of(exprs.begin(), exprs.end(), [](const auto& e) { return e.expression == "?"; });
}

// Writes one spec through one session. walk_records picks the way each record goes, and write_one
// is the last resort of them all. A failed row passes through row_failed, which either ends the
// write or counts it. Other errors, such as a refused column name, a missing custom SQL parameter
// or a failed savepoint, end the write whatever on_constraint_error says.
class RecordWriter {
 public:
  // Inside a caller's transaction a failed row must not take the earlier rows with it, so rows get
  // a savepoint when the write goes on after failures. With "stop" the first failure ends the
  // write, and no savepoint is needed.
  RecordWriter(StatementSession& session, TableWriteSpec& spec, bool in_transaction = false)
      : s_(session), spec_(spec), style_(session.style()), question_(style_ != SqlStyle::postgres),
        in_transaction_(in_transaction), row_savepoints_(in_transaction && spec.on_constraint_error != "stop") {
    // The schema is joined before the MySQL quoting, because mysql_table_name takes the dotted
    // name and quotes its two parts apart.
    target_ = qualified_table_name(spec.table, spec.schema);
    if (style_ == SqlStyle::mysql) target_ = mysql_table_name(target_);
    if (spec.key_fields) keys_ = *spec.key_fields;
    // Update, merge and delete report no generated keys, even when the spec names a generated-key
    // column.
    returning_ = spec.generated_key_column &&
                 (spec.mode == "insert" || spec.mode == "truncate_insert" || spec.mode == "upsert");
    if (spec.column_notes) s_.keep_column_types_in(spec.column_notes);
  }

  // The checks come before any SQL, so a refused spec leaves the table as it was. Then the order
  // is pre-SQL, emptying the table, the records, and post-SQL, which runs only after the records
  // ended without error. Rows counted as skipped or failed do not hold post-SQL back.
  Result<TableWriteResult> run(WriteClock::time_point start) {
    if (!spec_.custom_sql) {
      if (auto ok = validate_write_target(qualified_table_name(spec_.table, spec_.schema), keys_,
                                         spec_.include_columns, spec_.generated_key_column, dialect_word());
          !ok)
        return std::move(ok).take_error();
    }
    if (auto ok = check_write_mode(spec_.mode, dialect_word()); !ok) return std::move(ok).take_error();
    if (auto ok = check_key_match_for_upsert(spec_.mode, spec_.key_specs); !ok) return std::move(ok).take_error();
    // Outside Oracle an ODBC merge is carried out by odbc_upsert, which matches on the key columns
    // alone. A custom condition would have no effect there, so it is refused; one made of blanks
    // counts as none.
    if (style_ == SqlStyle::odbc && spec_.mode == "merge" && spec_.merge_condition &&
        !text::trim(*spec_.merge_condition).empty() && spec_.dialect != "oracle")
      return make_error(fmt::format(
          "a custom MERGE ON condition is supported on Oracle and PostgreSQL; on {} MERGE works on the key columns "
          "(leave the condition empty)",
          odbc_dialect_label(spec_.dialect)));
    if (spec_.pre_sql)
      if (auto ok = run_sql_pieces(s_, *spec_.pre_sql, "Pre-SQL"); !ok) return std::move(ok).take_error();
    if (spec_.mode == "truncate_insert") {
      // SQLite has no TRUNCATE statement, so a DELETE without WHERE empties the table. This
      // happens on each run in this mode: a second chunk sent as truncate_insert would remove the
      // rows of the first.
      const bool sqlite = style_ == SqlStyle::sqlite;
      const std::string sql = sqlite ? "DELETE FROM " + target_ : "TRUNCATE TABLE " + target_;
      if (auto ok = s_.execute_plain(sql); !ok)
        return make_error(fmt::format("{} failed: {}", sqlite ? "DELETE" : "TRUNCATE", ok.error()));
    }
    // A row_count of 0 becomes 1, since a step of 0 would never leave the first record.
    // prepare_table_write computes the slice the same way, and the two must stay equal for its
    // groups to fit.
    const std::size_t slice = std::max<std::uint64_t>(spec_.row_count, 1);
    s_.begin_records();
    Result<void> walked = walk_records(slice);
    // Called after a failed walk too, so that begin_records gets its counterpart. If both fail,
    // the error reported is the one from ending the records.
    Result<void> ended = s_.end_records();
    if (!ended) return make_error(fmt::format("COMMIT failed: {}", ended.error()));
    if (!walked) return std::move(walked).take_error();
    if (spec_.post_sql)
      if (auto ok = run_sql_pieces(s_, *spec_.post_sql, "Post-SQL"); !ok) return std::move(ok).take_error();
    // Measured from the caller's start, so time that passed before run, such as waiting for a
    // connection, is included.
    result_.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(WriteClock::now() - start).count());
    // The result moves out and the records have been consumed, so one RecordWriter serves one run.
    return std::move(result_);
  }

 private:
  // For the native connections the word follows the session's style, not spec.dialect; only over
  // ODBC does the spec decide, since one driver interface stands for several databases.
  std::string_view dialect_word() const {
    switch (style_) {
      case SqlStyle::postgres: return "postgresql";
      case SqlStyle::mysql: return "mysql";
      case SqlStyle::sqlite: return "sqlite";
      case SqlStyle::odbc: return spec_.dialect;
    }
    return "postgresql";
  }
  // Only MySQL names get quotes here. Elsewhere the name enters the text as it stands, so it must
  // have passed validate_column_name or validate_write_target before.
  std::string name(std::string_view n) const { return style_ == SqlStyle::mysql ? fmt::format("`{}`", n) : std::string(n); }
  // An exact comparison: a record column "ID" is not the key "id", and would be updated like any
  // other column.
  bool is_key(std::string_view column) const { return std::find(keys_.begin(), keys_.end(), column) != keys_.end(); }
  bool insert_family() const { return spec_.mode == "insert" || spec_.mode == "truncate_insert" || spec_.mode == "upsert"; }

  bool selected(const std::string& column) const { return column_selected(spec_, column); }
  // The record's columns to write, its values moved out (custom SQL reads the record itself).
  RowPairs take_columns(json::Json& record) const {
    // Custom SQL looks its parameters up in the record later, so here the record keeps its values
    // and the pairs serve to tell whether any column is left to write.
    if (spec_.custom_sql) return select_write_columns(record, spec_.include_columns, spec_.exclude_columns);
    RowPairs out;
    if (!record.is_object()) return out;
    out.reserve(record.size());
    // Afterwards the record still has its keys but no longer the moved values, so each record may
    // pass here once; from then on the pairs are the row.
    for (auto it = record.begin(); it != record.end(); ++it)
      if (selected(it.key())) out.emplace_back(it.key(), std::move(*it));
    return out;
  }
  // Checks the names of a group's first record, or of a record written alone. The other records of
  // a group skip this, because same_selected_columns has already found their names equal to the
  // first one's.
  Result<RowPairs> columns_of(json::Json& record) const {
    RowPairs pairs = take_columns(record);
    if (!spec_.custom_sql)
      for (const auto& [column, value] : pairs)
        if (auto ok = validate_column_name(column, dialect_word()); !ok) return std::move(ok).take_error();
    return pairs;
  }

  // With "stop" the error ends the write. With "skip" the row is counted as skipped, and with
  // another setting as failed; in both cases the caller goes on with the next record.
  Result<void> row_failed(const std::string& error) {
    if (spec_.on_constraint_error == "stop") return make_error(fmt::format("SinkDB row error: {}", error));
    if (spec_.on_constraint_error == "skip")
      ++result_.skipped;
    else
      ++result_.failed;
    return {};
  }

  // Cuts the records into slices that no group crosses. With 2500 records and a slice of 1000
  // these are [0, 1000), [1000, 2000) and [2000, 2500), and chunks becomes 3.
  Result<void> walk_records(std::size_t slice) {
    std::vector<json::Json>& rows = spec_.rows;
    for (std::size_t begin = 0; begin < rows.size(); begin += slice) {
      ++result_.chunks;
      const std::size_t end = std::min(rows.size(), begin + slice);
      std::size_t i = begin;
      while (i < end) {
        // Must come before columns_of, which moves values out of the record: the prepared values
        // point into those same records. On success i has already been set past the group.
        if (written_prepared(i, end)) continue;
        auto pairs = columns_of(rows[i]);
        if (!pairs) return std::move(pairs).take_error();
        // A record with no column to write counts as skipped, not as failed, even under "stop".
        if (pairs->empty()) {
          ++result_.skipped;
          ++i;
          continue;
        }
        // Rows go one by one when each needs something of its own: a generated key to read back, a
        // savepoint in the caller's transaction, custom parameters, or the ODBC sequence of
        // statements.
        if (!spec_.custom_sql && insert_family() && !returning_ && !in_transaction_ && style_ != SqlStyle::odbc) {
          auto group = write_group(i, end, std::move(*pairs));
          if (!group) return std::move(group).take_error();
          // The index is already past the group, whose rows have been written or counted, so it is
          // not advanced again.
          i = *group;
          continue;
        }
        if (auto ok = write_one(rows[i], *pairs); !ok) return ok;
        ++i;
      }
    }
    return {};
  }

  // The same conditions under which walk_records calls write_group. A prepared bulk may go only
  // where a group could, so the two tests have to change together.
  bool grouped_inserts() const {
    return !spec_.custom_sql && insert_family() && !returning_ && !in_transaction_ && style_ != SqlStyle::odbc;
  }

  // The group read ahead from record `i`, when the session writes it: `i` moves past it. A bulk
  // that failed leaves the group to write_group, which then writes its records one by one.
  bool written_prepared(std::size_t& i, std::size_t end) {
    // Groups lie in record order and i only grows, so the cursor never goes back. With groups at 0
    // and 500, reaching record 500 drops the first and offers the second.
    std::vector<PreparedGroup>& groups = spec_.prepared.groups;
    while (next_prepared_ < groups.size() && groups[next_prepared_].first < i) ++next_prepared_;
    if (next_prepared_ >= groups.size() || !grouped_inserts()) return false;
    PreparedGroup& g = groups[next_prepared_];
    // The group must start exactly at this record and end inside the slice, and must have values.
    // Otherwise the records take the ordinary way, which needs no preparation.
    if (g.first != i || g.next > end || !g.values) return false;
    switch (s_.bulk_insert_prepared(target_, g)) {
      case StatementSession::BulkOutcome::written:
        result_.written += g.next - g.first;
        i = g.next;
        return true;
      // Remembers the record so that write_group, called next for the same index, does not send
      // the same rows as a bulk a second time. When the bulk was merely not applicable,
      // write_group stays free to try its own.
      case StatementSession::BulkOutcome::failed: bulk_failed_at_ = i; break;
      case StatementSession::BulkOutcome::not_applicable: break;
    }
    return false;
  }

  // Consecutive records from `first` with the same columns, as one statement; falls back to one
  // statement per record when it fails. Yields the index after the group.
  Result<std::size_t> write_group(std::size_t first, std::size_t end, RowPairs first_pairs) {
    std::vector<RowPairs> group;
    // Built in the "?" style whatever the session, because plain_values looks for "?" and the
    // count of binding columns does not depend on the style. The text that is sent comes from
    // insert_statement.
    const auto exprs = build_value_placeholders(first_pairs, spec_.db_functions, true);
    const std::size_t binds =
        static_cast<std::size_t>(std::count_if(exprs.begin(), exprs.end(), [](const auto& e) { return e.binds; }));
    // An upsert stays out because bulk_insert receives only the table, columns and rows, with no
    // way to say what a conflict should do.
    const bool plain = spec_.mode != "upsert" && plain_values(exprs);
    // Keeps a statement under the session's parameter limit. With a limit of 999 and 7 binding
    // columns it takes 999 / 7 = 142 rows; with 65535 and 10 columns the quotient 6553 is cut to
    // 500. The lower bound of 1 covers a row with more columns than the limit, and keeps the loop
    // below moving.
    const std::size_t per_statement = std::clamp<std::size_t>(
        binds == 0 ? kRowsPerStatement : s_.max_parameters() / binds, 1, kRowsPerStatement);
    // A bulk load takes the rest of the slice at once.
    const std::size_t cap = plain ? std::min<std::size_t>(end - first, kRowsPerBulk) : per_statement;
    // Another set of columns is validated (and possibly refused) on its own turn.
    const std::size_t next = group_end(spec_, first, end, cap, first_pairs);
    group.reserve(next - first);
    // Moved only now, since group_end above still compared the records with it.
    group.push_back(std::move(first_pairs));
    for (std::size_t r = first + 1; r < next; ++r) group.push_back(take_columns(spec_.rows[r]));
    // A multi-row statement may be repeated row by row only if its failure left nothing behind.
    // Where some rows could have stayed, repeating would write them twice, so such tables get
    // single rows from the start.
    bool by_statement = group.size() > 1 && statements_undo_on_failure();
    // The prepared bulk of these rows has just failed, so some row is likely refused. Going
    // straight to single rows finds it without another bulk or a multi-row attempt.
    if (plain && group.size() > 1 && bulk_failed_at_ == first) {
      by_statement = false;
    } else if (plain && group.size() > 1) {
      std::vector<std::string> columns;
      for (const auto& [column, value] : group.front()) columns.push_back(name(column));
      // A failed bulk also rules out multi-row statements, as the refused row would be in one of
      // them. When the bulk was not applicable, by_statement keeps its value. Both ways go on with
      // the values in group.
      switch (s_.bulk_insert(target_, columns, group)) {
        case StatementSession::BulkOutcome::written: result_.written += group.size(); return next;
        case StatementSession::BulkOutcome::failed: by_statement = false; break;
        case StatementSession::BulkOutcome::not_applicable: break;
      }
    }
    // A group sized for a bulk can exceed one statement. A thousand rows at 142 per statement make
    // seven statements of 142 and one of the last 6.
    for (std::size_t begin = 0; begin < group.size(); begin += per_statement) {
      const std::size_t stop = std::min(group.size(), begin + per_statement);
      if (by_statement && stop - begin > 1) {
        std::vector<bool> bound;
        Statement st = insert_statement(group, begin, stop, &bound);
        // Only success or failure is kept, not the error text: after a failure the rows are
        // written singly, and each refused one reports its own error.
        const bool done = s_.execute(st.sql, st.params, false).ok();
        // insert_statement moved the values out of group, so they have to return before write_one
        // reads the rows below.
        give_back_values(st, group, begin, stop, bound);
        if (done) {
          result_.written += stop - begin;
          continue;
        }
      }
      // Reached by a batch of one, or when the batch failed or was not tried as a whole. The
      // record passed along has lost its values, which does no harm because write_one reads it for
      // custom SQL only, and that never forms groups.
      for (std::size_t k = begin; k < stop; ++k)
        if (auto ok = write_one(spec_.rows[first + k], group[k]); !ok) return std::move(ok).take_error();
    }
    return next;
  }

  // The session is asked at the first group of more than one row, and the answer holds for the
  // rest of the run. It gets the plain qualified name, not target_, which has backticks on MySQL.
  bool statements_undo_on_failure() {
    if (!undo_on_failure_)
      undo_on_failure_ = s_.failed_statements_write_nothing(qualified_table_name(spec_.table, spec_.schema));
    return *undo_on_failure_;
  }

  // Writes one row and counts it. Errors in running the row's statement go to row_failed, while
  // those met in building it end the write; over ODBC both belong to the row.
  Result<void> write_one(const json::Json& record, const RowPairs& pairs) {
    if (style_ == SqlStyle::odbc && !spec_.custom_sql) {
      auto done = odbc_row(pairs);
      if (!done) return row_failed(done.error());
      ++result_.written;
      // A row whose key could not be read adds a JSON null, so with keys requested there is one
      // entry for each written row, in order. Refused rows add none, so positions match the
      // written rows and not the records.
      if (*done) result_.generated_keys.push_back(std::move(**done));
      return {};
    }
    Statement st;
    bool want_key = false;
    if (spec_.custom_sql) {
      // The text and the parameters must come in the same style, so one flag chooses both.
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
    // A failure to set the savepoint is returned as it is and not counted against the row, since
    // it says something about the transaction.
    if (row_savepoints_)
      if (auto ok = run_labelled_statement(s_, "SAVEPOINT tq_row"); !ok) return ok;
    auto done = s_.execute(st.sql, st.params, want_key);
    if (!done) {
      // Has to run before the failure is counted and the next row begins: PostgreSQL refuses
      // further statements in a transaction after an error until it is rolled back to a savepoint.
      if (row_savepoints_)
        if (auto ok = run_labelled_statement(s_, "ROLLBACK TO SAVEPOINT tq_row"); !ok) return ok;
      return row_failed(done.error());
    }
    // Releasing ends the row's savepoint, so that a long chunk does not stack up one for each row.
    if (row_savepoints_)
      if (auto ok = run_labelled_statement(s_, "RELEASE SAVEPOINT tq_row"); !ok) return ok;
    ++result_.written;
    if (want_key && *done) result_.generated_keys.push_back(std::move(**done));
    return {};
  }

  // One row's INSERT; the row keeps its values.
  Statement insert_statement_of(const RowPairs& pairs) const {
    // insert_statement empties the rows it is given, hence the copy. The ODBC ways still need the
    // row after this, for example to read its keys.
    std::vector<RowPairs> one{pairs};
    return insert_statement(one, 0, 1, nullptr);
  }

  // Chooses the statement by mode. RETURNING is added for PostgreSQL alone; elsewhere the key is
  // obtained by other means or not asked for in the text.
  Result<Statement> statement_for(const RowPairs& pairs) const {
    if (insert_family()) {
      Statement st = insert_statement_of(pairs);
      if (returning_ && style_ == SqlStyle::postgres) st.sql += " RETURNING " + *spec_.generated_key_column;
      return st;
    }
    if (spec_.mode == "update") return update_statement(pairs);
    if (spec_.mode == "merge") return merge_statement(pairs);
    // Whatever is not an insert, update or merge ends here as a DELETE, so a new mode needs its
    // own branch before this point.
    auto where = build_key_where_clause(keys_, spec_.key_specs, pairs, spec_.db_functions, question_, 1,
                                        style_ == SqlStyle::mysql);
    if (!where) return std::move(where).take_error();
    return Statement{fmt::format("DELETE FROM {} WHERE {}", target_, where->text), std::move(where->values)};
  }

  // The rows [begin, stop) of the group as one statement; their bound values move into it, and
  // `bound` (when given) tells which columns took one, for give_back_values.
  Statement insert_statement(std::vector<RowPairs>& group, std::size_t begin, std::size_t stop,
                             std::vector<bool>* bound) const {
    // The first row names the columns for the whole statement, so the rows must share them in the
    // same order; group_end sees to that.
    const RowPairs& head = group[begin];
    Statement st;
    std::string columns;
    for (const auto& [column, value] : head) {
      if (!columns.empty()) columns += ", ";
      columns += name(column);
    }
    // In SQLite the upsert lies in the verb. OR REPLACE removes a row that conflicts on any unique
    // constraint and inserts the new one, so columns missing from the record take their defaults
    // instead of keeping the old values.
    const bool sqlite_upsert = style_ == SqlStyle::sqlite && spec_.mode == "upsert";
    st.sql = fmt::format("{} {} ({}) VALUES ", sqlite_upsert ? "INSERT OR REPLACE INTO" : "INSERT INTO", target_, columns);
    std::size_t number = 1;
    std::vector<ValueExpression> exprs;
    std::string row_text;
    for (std::size_t r = begin; r < stop; ++r) {
      // With "?" every row reads the same; numbered placeholders go on counting.
      if (r == begin || !question_) {
        // On PostgreSQL, two rows of two binding columns become ($1, $2), ($3, $4). An expression
        // that takes no value does not advance the number, so the next placeholder still fits the
        // next parameter.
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
          // Pushed in the same order as the placeholders were written, which is the order
          // give_back_values relies on.
          st.params.push_back(std::move(group[r][c].second));
          ++number;
        }
      }
    }
    // The expressions left from the last build describe each row, since the rows have the same
    // columns.
    if (bound) {
      bound->clear();
      for (const ValueExpression& e : exprs) bound->push_back(e.binds);
    }
    // By now the head row's bound values have moved out; this works because upsert_clause reads
    // only column names.
    if (spec_.mode == "upsert") st.sql += upsert_clause(head);
    return st;
  }

  // The text that follows the VALUES of an upsert, or nothing where the dialect does without it.
  std::string upsert_clause(const RowPairs& pairs) const {
    const std::optional<std::string>& gen = spec_.generated_key_column;
    std::vector<std::string> updates;
    if (style_ == SqlStyle::postgres) {
      // The generated-key column stays out of the SET list, so an existing row keeps the key it
      // has.
      for (const auto& [column, value] : pairs)
        if (!is_key(column) && (!gen || column != *gen)) updates.push_back(fmt::format("{} = EXCLUDED.{}", column, column));
      const std::string keys = fmt::format("{}", fmt::join(keys_, ", "));
      if (!updates.empty()) return fmt::format(" ON CONFLICT ({}) DO UPDATE SET {}", keys, fmt::join(updates, ", "));
      // DO NOTHING returns no row for RETURNING to report. Setting the first key column to its own
      // value changes nothing but makes the existing row come back: with the key id, "ON CONFLICT
      // (id) DO UPDATE SET id = EXCLUDED.id".
      if (returning_ && !keys_.empty())
        return fmt::format(" ON CONFLICT ({}) DO UPDATE SET {} = EXCLUDED.{}", keys, keys_.front(), keys_.front());
      return fmt::format(" ON CONFLICT ({}) DO NOTHING", keys);
    }
    if (style_ == SqlStyle::mysql) {
      // The key columns are listed like the others, because MySQL decides a conflict by the
      // table's own unique indexes and not by the keys of the spec.
      for (const auto& [column, value] : pairs)
        if (!gen || column != *gen) updates.push_back(fmt::format("`{}` = VALUES(`{}`)", column, column));
      // The updated row's own id becomes the statement's insert id: without it an update
      // would report whatever id the connection generated last.
      if (gen) updates.push_back(fmt::format("`{}` = LAST_INSERT_ID(`{}`)", *gen, *gen));
      if (updates.empty()) updates.push_back(fmt::format("`{}` = `{}`", pairs.front().first, pairs.front().first));
      return fmt::format(" ON DUPLICATE KEY UPDATE {}", fmt::join(updates, ", "));
    }
    // SQLite has its upsert in the verb. An ODBC upsert gets here through odbc_insert, once it has
    // found no row to update, and then needs a plain INSERT.
    return {};
  }

  // The key columns only find the row and are not assigned; the others form the SET list, with
  // their column functions applied.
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
    // The WHERE numbers go on after the SET values: with two bound assignments as $1 and $2, the
    // first key is $3. The key values are therefore appended after those of SET.
    auto where = build_key_where_clause(keys_, spec_.key_specs, pairs, spec_.db_functions, question_,
                                        st.params.size() + 1, style_ == SqlStyle::mysql);
    if (!where) return std::move(where).take_error();
    st.sql = fmt::format("UPDATE {} SET {} WHERE {}", target_, set, where->text);
    for (json::Json& v : where->values) st.params.push_back(std::move(v));
    return st;
  }

  // What a column's value is called inside the MERGE: source.name, or with the template
  // "UPPER($VALUE)" the text "UPPER(source.name)".
  std::string merge_source(std::string_view column) const {
    const std::string src = fmt::format("source.{}", column);
    if (spec_.db_functions)
      for (const auto& [c, tmpl] : *spec_.db_functions)
        if (c == column) {
          std::string out = tmpl;
          // The search resumes after the inserted text, so a replacement is never searched again
          // and a template may hold $VALUE several times.
          for (std::size_t pos = 0; (pos = out.find("$VALUE", pos)) != std::string::npos; pos += src.size())
            out.replace(pos, 6, src);
          return out;
        }
    return src;
  }

  // The MERGE's ON condition: the one given, trimmed, else the keys' equalities.
  Result<std::string> merge_on_condition() const {
    // A given condition is used as written and has to refer to the aliases target and source.
    // Without one, the keys id and lang give "target.id = source.id AND target.lang =
    // source.lang".
    std::string on = spec_.merge_condition ? std::string(text::trim(*spec_.merge_condition)) : std::string();
    if (on.empty()) {
      std::vector<std::string> conds;
      for (const std::string& k : keys_) conds.push_back(fmt::format("target.{} = source.{}", k, k));
      on = fmt::format("{}", fmt::join(conds, " AND "));
    }
    if (on.empty()) return make_error("MERGE needs a condition or at least one key column");
    return on;
  }

  // Sends the row as a single JSON parameter and lets jsonb_populate_record read it as a row of
  // the target table, so each source column takes the type of its table column without casts in
  // the text.
  Result<Statement> merge_statement(const RowPairs& pairs) const {
    auto condition = merge_on_condition();
    if (!condition) return std::move(condition).take_error();
    const std::string& on = *condition;
    std::vector<std::string> updates, columns, sources;
    json::Json param = json::Json::object();
    for (const auto& [column, value] : pairs) {
      if (!is_key(column)) updates.push_back(fmt::format("{} = {}", column, merge_source(column)));
      columns.push_back(column);
      sources.push_back(merge_source(column));
      // A marked decimal goes in as its bare text, which the server reads into the column's type;
      // left as it is, the marker would travel inside the JSON.
      const std::string* d = marker_text(value, kDecimalMarker);
      param[column] = d ? json::Json(*d) : value;
    }
    // When the record holds only key columns there is nothing to set, and the clause is left out:
    // an existing row stays as it is and a missing one is still inserted.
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

  // ODBC: one row in the write mode, by the dialect's means; an error is the row's.
  Result<std::optional<json::Json>> odbc_row(const RowPairs& pairs) {
    using Key = std::optional<json::Json>;
    if (spec_.mode == "insert" || spec_.mode == "truncate_insert") {
      if (returning_) {
        auto key = odbc_insert_returning_key(pairs);
        if (!key) return std::move(key).take_error();
        return Key(std::move(*key));
      }
      if (auto ok = odbc_insert(pairs); !ok) return std::move(ok).take_error();
      return Key();
    }
    if (spec_.mode == "upsert") return odbc_upsert(pairs, returning_);
    if (spec_.mode == "merge") {
      // Without Oracle's MERGE the same effect comes from an update, a probe and an insert on the
      // key columns. No key is asked for, as merge reports none.
      if (spec_.dialect != "oracle") return odbc_upsert(pairs, false);
      auto merge = oracle_merge_statement(pairs);
      if (!merge) return std::move(merge).take_error();
      if (auto ok = s_.execute_counted(merge->sql, merge->params); !ok) return std::move(ok).take_error();
      return Key();
    }
    // Update and delete. The count of affected rows is not looked at, so a row that matched
    // nothing in the table still counts as written.
    auto st = statement_for(pairs);
    if (!st) return std::move(st).take_error();
    if (auto ok = s_.execute_counted(st->sql, st->params); !ok) return std::move(ok).take_error();
    return Key();
  }

  Result<void> odbc_insert(const RowPairs& pairs) {
    Statement st = insert_statement_of(pairs);
    auto done = s_.execute_counted(st.sql, st.params);
    if (!done) return std::move(done).take_error();
    return {};
  }

  // The key the row carries for the generated-key column, unless the database computes it.
  std::optional<json::Json> supplied_key(const RowPairs& pairs) const {
    // A key is known in advance only if the row's value is stored unchanged. A function on the
    // column makes another value of it, and a null leaves the key to the database, so both give
    // nothing.
    if (!spec_.generated_key_column) return std::nullopt;
    const std::string& key = *spec_.generated_key_column;
    if (spec_.db_functions)
      for (const auto& [column, tmpl] : *spec_.db_functions)
        if (column == key) return std::nullopt;
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
    if (it == pairs.end() || it->second.is_null()) return std::nullopt;
    if (const std::string* d = marker_text(it->second, kDecimalMarker)) return key_text_to_json(*d);
    return it->second;
  }

  // Inserts the row and finds its key by the first means that fits: the row itself, Informix's
  // DBINFO, Oracle's RETURNING. Any other dialect gets an error before anything is inserted.
  Result<json::Json> odbc_insert_returning_key(const RowPairs& pairs) {
    const std::string& key = *spec_.generated_key_column;
    if (auto supplied = supplied_key(pairs)) {
      if (auto ok = odbc_insert(pairs); !ok) return std::move(ok).take_error();
      return std::move(*supplied);
    }
    if (spec_.dialect == "informix") {
      if (auto ok = odbc_insert(pairs); !ok) return std::move(ok).take_error();
      // A SERIAL column's value first, then a BIGSERIAL one's, both of this connection's last insert.
      for (const char* what : {"sqlca.sqlerrd1", "bigserial"}) {
        auto got = s_.query_text(fmt::format("SELECT DBINFO('{}') FROM systables WHERE tabid = 1", what), {});
        if (!got) return std::move(got).take_error();
        // A "0" means the last insert produced no value of this kind, so the next kind is asked.
        // If neither gives one, the row stays inserted and its key is null.
        if (*got && **got != "0") return key_text_to_json(**got);
      }
      return json::Json(nullptr);
    }
    if (spec_.dialect == "oracle") {
      Statement st = insert_statement_of(pairs);
      // An anonymous block carries the key out through one more placeholder, after those of the
      // values. For one column it reads "BEGIN INSERT INTO t (a) VALUES (?) RETURNING id INTO ?;
      // END;", with a single input parameter for the two marks.
      st.sql = fmt::format("BEGIN {} RETURNING {} INTO ?; END;", st.sql, key);
      auto got = s_.execute_with_output(st.sql, st.params);
      if (!got) return std::move(got).take_error();
      return *got ? key_text_to_json(**got) : json::Json(nullptr);
    }
    std::string by;
    // Names the column function in the error, since with one a value in the row does not count as
    // the key.
    if (spec_.db_functions)
      for (const auto& [column, tmpl] : *spec_.db_functions)
        if (column == key) by = fmt::format(" (here by {})", tmpl);
    return make_error(fmt::format(
        "generated keys: generic ODBC has no portable way to read a key generated by the database{}. Put the value of "
        "'{}' in the row, or use the Oracle or Informix dialect",
        by, key));
  }

  // UPDATE on the keys, a probe when the driver's count does not say the row was there, then
  // INSERT. A driver may count only changed rows, so 0 is no proof of absence.
  Result<std::optional<json::Json>> odbc_upsert(const RowPairs& pairs, bool with_key) {
    using Key = std::optional<json::Json>;
    if (keys_.empty()) return make_error("UPSERT needs at least one key column");
    std::vector<json::Json> key_values;
    std::vector<std::string> key_terms;
    for (const std::string& k : keys_) {
      auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == k; });
      if (it == pairs.end()) return make_error(fmt::format("key field '{}' is missing in the row", k));
      // Copied, because the same key values may be bound up to three times: in the UPDATE, in the
      // probe and in the SELECT of the key.
      key_values.push_back(it->second);
      // Plain equality on each key, with neither the operators of key_specs nor column functions.
      // A null key equals nothing in SQL, so such a row finds no match and goes on to the INSERT.
      key_terms.push_back(fmt::format("{} = ?", k));
    }
    const std::string key_where = fmt::format("{}", fmt::join(key_terms, " AND "));
    RowPairs set;
    for (const auto& p : pairs)
      if (!is_key(p.first)) set.push_back(p);
    bool exists = false;
    // A row made only of key columns has nothing to update and goes straight to the probe.
    if (!set.empty()) {
      const auto exprs = build_value_placeholders(set, spec_.db_functions, true);
      Statement st;
      std::vector<std::string> assignments;
      for (std::size_t c = 0; c < exprs.size(); ++c) {
        assignments.push_back(fmt::format("{} = {}", exprs[c].column, exprs[c].expression));
        if (exprs[c].binds) st.params.push_back(set[c].second);
      }
      st.sql = fmt::format("UPDATE {} SET {} WHERE {}", target_, fmt::join(assignments, ", "), key_where);
      // The assignments' values come first and the keys after them, as their marks stand in the
      // text.
      st.params.insert(st.params.end(), key_values.begin(), key_values.end());
      auto count = s_.execute_counted(st.sql, st.params);
      if (!count) return std::move(count).take_error();
      // A driver may give no count at all; that is treated like 0 and left to the probe.
      exists = *count && **count > 0;
    }
    // Takes the case of an UPDATE that set the values already there: the driver reports 0, the
    // probe finds the row, and no second one is inserted.
    if (!exists) {
      auto found = s_.query_text(fmt::format("SELECT 1 FROM {} WHERE {}", target_, key_where), key_values);
      if (!found) return std::move(found).take_error();
      exists = found->has_value();
    }
    if (exists) {
      if (!with_key) return Key();
      // A key in the row saves the query; otherwise it is read from the existing row by the key
      // columns, and is null when the query returns nothing.
      if (auto supplied = supplied_key(pairs)) return supplied;
      auto got = s_.query_text(
          fmt::format("SELECT {} FROM {} WHERE {}", *spec_.generated_key_column, target_, key_where), key_values);
      if (!got) return std::move(got).take_error();
      return Key(*got ? key_text_to_json(**got) : json::Json(nullptr));
    }
    if (with_key) {
      auto key = odbc_insert_returning_key(pairs);
      if (!key) return std::move(key).take_error();
      return Key(std::move(*key));
    }
    if (auto ok = odbc_insert(pairs); !ok) return std::move(ok).take_error();
    return Key();
  }

  // Column functions are applied inside the source SELECT, as in "SELECT ? AS id, UPPER(?) AS name
  // FROM DUAL". The ON condition, the update and the insert then all see the finished value as
  // source.name, and each value is bound once.
  Result<Statement> oracle_merge_statement(const RowPairs& pairs) const {
    auto condition = merge_on_condition();
    if (!condition) return std::move(condition).take_error();
    const std::string& on = *condition;
    const auto exprs = build_value_placeholders(pairs, spec_.db_functions, true);
    Statement st;
    std::vector<std::string> sources, updates, names, values;
    for (std::size_t c = 0; c < exprs.size(); ++c) {
      const std::string& n = exprs[c].column;
      sources.push_back(fmt::format("{} AS {}", exprs[c].expression, n));
      if (!is_key(n)) updates.push_back(fmt::format("{} = source.{}", n, n));
      names.push_back(n);
      values.push_back(fmt::format("source.{}", n));
      if (exprs[c].binds) st.params.push_back(pairs[c].second);
    }
    const std::string matched =
        updates.empty() ? std::string() : fmt::format(" WHEN MATCHED THEN UPDATE SET {}", fmt::join(updates, ", "));
    // The aliases target and source stand without AS, which Oracle does not accept before a table
    // alias.
    st.sql = fmt::format(
        "MERGE INTO {} target USING (SELECT {} FROM DUAL) source ON ({}){} WHEN NOT MATCHED THEN INSERT ({}) VALUES ({})",
        target_, fmt::join(sources, ", "), on, matched, fmt::join(names, ", "), fmt::join(values, ", "));
    return st;
  }

  StatementSession& s_;
  // The records are consumed: each value moves into the statement that writes it.
  TableWriteSpec& spec_;
  // Declared before question_ on purpose: members are initialized in declaration order, and
  // question_ is computed from it.
  SqlStyle style_;
  bool question_;
  // Ready to be put into SQL text: schema included, and in backticks on MySQL.
  std::string target_;
  std::vector<std::string> keys_;
  bool returning_ = false;
  const bool in_transaction_;
  const bool row_savepoints_;
  TableWriteResult result_;
  // Empty until statements_undo_on_failure first asks the session.
  std::optional<bool> undo_on_failure_;
  // The first prepared group not yet passed, and the first record of the one whose bulk failed.
  std::size_t next_prepared_ = 0;
  // The largest index stands for "none", as no record can have it.
  std::size_t bulk_failed_at_ = static_cast<std::size_t>(-1);
};

// Leases a connection from a native pool and runs the work on a session made over it. Failing to
// get a lease returns that error, and the work is not started.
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
    // Asked after the work whatever it returned, because a refused row leaves the connection
    // usable, while a lost one must not return to the pool. The session is destroyed when the job
    // ends, while held still keeps the connection.
    if (session->broken()) held->discard_on_release();
    return r;
  };
  auto running = runtime::run_blocking(std::move(job));
  Result<T> r = co_await std::move(running);
  co_return r;
}

// Blocking: `work` on a session over the connection, which is not reused once it looks lost.
template <class T>
Result<T> work_on_odbc(PooledOdbcConnection& conn, const std::function<Result<T>(StatementSession&)>& work) {
  std::unique_ptr<StatementSession> session = make_odbc_session(conn.handle());
  Result<T> r = work(*session);
  // Decided by the state of the connection and not by the result: an ordinary SQL error does not
  // cost the pool a connection.
  if (session->broken()) conn.discard();
  return r;
}

// The job owns the connection and hands it back from the blocking thread, also when the wait
// for it was abandoned.
template <class T>
asio::awaitable<Result<T>> run_on_odbc_session(std::shared_ptr<OdbcPool> pool,
                                               std::function<Result<T>(StatementSession&)> work,
                                               const char* failed_prefix) {
  auto acquiring = acquire_odbc_connection(std::move(pool));
  Result<PooledOdbcConnection> conn = co_await std::move(acquiring);
  if (!conn) co_return std::move(conn).take_error();
  auto held = std::make_shared<PooledOdbcConnection>(std::move(*conn));
  auto job = [held, work = std::move(work)]() -> Result<T> {
    Result<T> r = work_on_odbc(*held, work);
    // Comes after work_on_odbc, which may have marked the connection to be dropped instead of
    // reused.
    held->release();
    return r;
  };
  auto running = run_odbc_job<Result<T>>(std::move(job), failed_prefix);
  co_return co_await std::move(running);
}

// The lock is held until the job has finished with the connection, also when the wait for the
// job was abandoned.
template <class T>
asio::awaitable<Result<T>> run_on_held_odbc(std::shared_ptr<HeldOdbcConnection> held,
                                            std::function<Result<T>(StatementSession&)> work,
                                            const char* failed_prefix) {
  auto locking = held->lock.lock();
  runtime::AsyncMutexGuard locked = co_await std::move(locking);
  // The guard is shared with the job, so if the awaiting coroutine goes away, the lock stays with
  // the work still using the connection.
  auto guard = std::make_shared<runtime::AsyncMutexGuard>(std::move(locked));
  auto job = [held, guard, work = std::move(work)]() -> Result<T> {
    Result<T> r = held->connection ? work_on_odbc(held->connection, work)
                                   : Result<T>(make_error("connessione presente fino al drop"));
    // Unlocked as soon as the work is done, so the next user need not wait until the job object
    // itself is destroyed.
    guard->unlock();
    return r;
  };
  auto running = run_odbc_job<Result<T>>(std::move(job), failed_prefix);
  co_return co_await std::move(running);
}

// Sends the work to whichever pool the connection holds. The prefix for failures applies to ODBC
// jobs alone; a connection with no pool is an error and the work does not run.
template <class T>
asio::awaitable<Result<T>> on_any_session(DbConnection connection, std::function<Result<T>(StatementSession&)> work,
                                          const char* odbc_failed_prefix = "ODBC task failed") {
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
  if (auto odbc = connection.odbc()) {
    auto running = run_on_odbc_session<T>(odbc, std::move(work), odbc_failed_prefix);
    co_return co_await std::move(running);
  }
  co_return make_error("the database resource has no connection pool");
}

}  // namespace

// The answer of a session that does not override this call. RecordWriter uses counted statements
// only in its ODBC paths, so elsewhere a call ends in a plain error and not in a made-up count.
Result<std::optional<std::uint64_t>> StatementSession::execute_counted(const std::string&,
                                                                       const std::vector<json::Json>&) {
  return make_error("counted statements are not available on this connection");
}
// Identity lookups may be sent to any kind of connection, and on a session without this call they
// fail with this text.
Result<std::optional<std::string>> StatementSession::query_text(const std::string&, const std::vector<json::Json>&) {
  return make_error("value queries are not available on this connection");
}
Result<std::optional<std::string>> StatementSession::execute_with_output(const std::string&,
                                                                         const std::vector<json::Json>&) {
  return make_error("output parameters are not available on this connection");
}

// A word other than these two is named as generic ODBC, which is also how the writer treats it.
std::string_view odbc_dialect_label(std::string_view dialect) {
  if (dialect == "oracle") return "Oracle";
  if (dialect == "informix") return "Informix";
  return "generic ODBC";
}

asio::awaitable<Result<TableWriteResult>> write_table_rows_held(std::shared_ptr<HeldOdbcConnection> held,
                                                                TableWriteSpec spec, WriteClock::time_point start) {
  // These steps belong to the whole load and not to a chunk, so whoever holds the connection runs
  // them apart. Were truncate_insert kept for three chunks, only the rows of the third would
  // remain.
  spec.pre_sql.reset();
  spec.post_sql.reset();
  if (spec.mode == "truncate_insert") spec.mode = "insert";
  auto shared = std::make_shared<TableWriteSpec>(std::move(spec));
  std::function<Result<TableWriteResult>(StatementSession&)> work = [shared, start](StatementSession& s) {
    return write_records(s, *shared, start);
  };
  auto running = run_on_held_odbc<TableWriteResult>(std::move(held), std::move(work), "ODBC write task failed");
  co_return co_await std::move(running);
}

asio::awaitable<Result<void>> run_labelled_sql_held(std::shared_ptr<HeldOdbcConnection> held, std::string sql,
                                                    std::string label) {
  // Text without a statement, such as blanks or lone semicolons, succeeds at once without waiting
  // for the lock.
  if (split_sql_statements(sql).empty()) co_return Result<void>();
  std::function<Result<void>(StatementSession&)> work = [sql, label](StatementSession& s) {
    return run_sql_pieces(s, sql, label);
  };
  auto running = run_on_held_odbc<void>(std::move(held), std::move(work), "ODBC task failed");
  co_return co_await std::move(running);
}

namespace {

using IdentityWork = std::function<Result<std::optional<json::Json>>(StatementSession&)>;

// Builds the lookup that the pooled and the held variant share. It tells three outcomes apart: an
// error, no matching row (an empty optional), and the key as JSON.
IdentityWork identity_lookup_work(std::string sql, std::vector<json::Json> values) {
  return [sql = std::move(sql), values = std::move(values)](StatementSession& s) -> Result<std::optional<json::Json>> {
    auto got = s.query_text(sql, values);
    if (!got) return make_error(fmt::format("identity map lookup failed: {}", got.error()));
    if (!*got) return std::optional<json::Json>();
    return std::optional<json::Json>(key_text_to_json(**got));
  };
}

}  // namespace

asio::awaitable<Result<std::optional<json::Json>>> lookup_identity_odbc(DbConnection connection, std::string sql,
                                                                       std::vector<json::Json> values) {
  auto running = on_any_session<std::optional<json::Json>>(std::move(connection),
                                                           identity_lookup_work(std::move(sql), std::move(values)));
  co_return co_await std::move(running);
}

// On the held connection the lookup also sees rows that this connection wrote and has not
// committed yet, which another connection from the pool would not.
asio::awaitable<Result<std::optional<json::Json>>> lookup_identity_odbc_held(std::shared_ptr<HeldOdbcConnection> held,
                                                                            std::string sql,
                                                                            std::vector<json::Json> values) {
  auto running = run_on_held_odbc<std::optional<json::Json>>(
      std::move(held), identity_lookup_work(std::move(sql), std::move(values)), "ODBC task failed");
  co_return co_await std::move(running);
}

Result<bool> check_table_exists(StatementSession& session, std::string_view table) {
  // A table name cannot be bound as a parameter, so its parts are checked before they enter the
  // text. "orders" and "sales.orders" have an allowed number of parts; "a.b.c" is refused.
  const auto parts = split_qualified_name(table);
  if (parts.empty() || parts.size() > 2 || !std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
        return is_safe_identifier(p);
      }))
    return make_error(fmt::format("invalid table name {}", text::debug_quote(table)));
  // The condition is never true, so no row is read; the statement only has to be accepted by the
  // database.
  auto ran = session.execute_plain(fmt::format("SELECT 1 FROM {} WHERE 1 = 0", table));
  if (ran) return true;
  // Only an error recognised as a missing table means false. Others, such as a lost connection,
  // are returned as errors, so that the caller does not take an existing table for an absent one.
  if (odbc_table_missing(ran.error())) return false;
  return make_error(fmt::format("checking whether table {} exists failed: {}", table, ran.error()));
}

asio::awaitable<Result<bool>> odbc_table_exists(DbConnection connection, std::string table) {
  std::function<Result<bool>(StatementSession&)> work = [table](StatementSession& s) {
    return check_table_exists(s, table);
  };
  auto running = on_any_session<bool>(std::move(connection), std::move(work));
  co_return co_await std::move(running);
}

Result<TableWriteResult> write_records(StatementSession& session, TableWriteSpec& spec,
                                       WriteClock::time_point start) {
  RecordWriter writer(session, spec);
  return writer.run(start);
}

// Reads plain inserts ahead with the same slices, columns and row cap as walk_records and
// write_group, so that written_prepared finds its groups where the writer stands. It only adds to
// spec.prepared: the records stay untouched, and those left out are written the ordinary way.
void prepare_table_write(TableWriteSpec& spec) {
  // What RecordWriter sends to the session's bulk_insert: plain inserts, no generated key.
  // PostgreSQL makes its COPY data for the column types, known only from an earlier write.
  const bool mysql = spec.dialect == "mysql", postgres = spec.dialect == "postgresql" && spec.column_notes;
  if ((!mysql && !postgres) || spec.custom_sql || spec.generated_key_column ||
      (spec.mode != "insert" && spec.mode != "truncate_insert"))
    return;
  const std::string_view dialect = mysql ? "mysql" : "postgresql";
  const std::string target = postgres ? qualified_table_name(spec.table, spec.schema) : std::string();
  const std::vector<json::Json>& rows = spec.rows;
  const std::size_t slice = std::max<std::uint64_t>(spec.row_count, 1);
  std::vector<const json::Json*> values;
  for (std::size_t begin = 0; begin < rows.size(); begin += slice) {
    const std::size_t end = std::min(rows.size(), begin + slice);
    for (std::size_t i = begin; i < end;) {
      RowPairs head;
      // Collects names with null values, since only the names are compared. The values must stay
      // in the record, because the prepared data will point to them.
      if (rows[i].is_object())
        for (auto it = rows[i].begin(); it != rows[i].end(); ++it)
          if (column_selected(spec, it.key())) head.emplace_back(it.key(), json::Json());
      // A record with no columns is skipped by the write.
      if (head.empty()) {
        ++i;
        continue;
      }
      // A refused name fails the write at this record; a column function makes another statement.
      for (const auto& [column, value] : head)
        if (!validate_column_name(column, dialect)) return;
      // Stops here but keeps the groups made so far; the writer uses those and handles the
      // remaining records itself.
      if (!plain_values(build_value_placeholders(head, spec.db_functions, true))) return;
      const std::size_t next = group_end(spec, i, end, std::min<std::size_t>(end - i, kRowsPerBulk), head);
      // A single record is not worth a bulk, and write_group sends one as an ordinary statement
      // too.
      if (next - i > 1) {
        PreparedGroup g;
        g.first = i;
        g.next = next;
        for (const auto& [column, value] : head)
          g.columns.push_back(mysql ? fmt::format("`{}`", column) : column);
        // Gathered row by row as pointers into the records: three records of two columns give six,
        // and head.size() tells where each row ends.
        values.clear();
        for (std::size_t r = i; r < next; ++r)
          for (auto it = rows[r].begin(); it != rows[r].end(); ++it)
            if (column_selected(spec, it.key())) values.push_back(&*it);
        g.values = mysql ? prepare_mysql_values(values, head.size())
                         : prepare_postgres_values(values, head.size(), target,
                                                   fmt::format("{}", fmt::join(g.columns, ", ")), *spec.column_notes);
        // Added even when the values came back empty. written_prepared then declines the group,
        // and joinable keeps the whole chunk out of a shared bulk.
        spec.prepared.groups.push_back(std::move(g));
      }
      i = next;
    }
  }
}

// For a caller that already has a transaction open on this session. Rows go one at a time, each
// under a savepoint unless errors stop the write, and the steps that belong to a whole load are
// taken out as for a held connection.
Result<TableWriteResult> write_records_in_transaction(StatementSession& session, TableWriteSpec& spec,
                                                      WriteClock::time_point start) {
  spec.pre_sql.reset();
  spec.post_sql.reset();
  if (spec.mode == "truncate_insert") spec.mode = "insert";
  RecordWriter writer(session, spec, true);
  return writer.run(start);
}

// The statement is its own label, so an error reads "SAVEPOINT tq_row failed: ..." and shows which
// step broke.
Result<void> run_labelled_statement(StatementSession& session, const std::string& statement) {
  if (auto ok = session.execute_plain(statement); !ok)
    return make_error(fmt::format("{} failed: {}", statement, ok.error()));
  return {};
}

// Runs the pieces in order and stops at the first that fails; nothing here undoes those before it.
// "DELETE FROM a; ; DELETE FROM b" runs two statements, as the empty piece is dropped.
Result<void> run_sql_pieces(StatementSession& session, const std::string& sql, const std::string& label) {
  for (const std::string& piece : split_sql_statements(sql))
    if (auto ok = session.execute_plain(piece); !ok) return make_error(fmt::format("{} failed: {}", label, ok.error()));
  return {};
}

asio::awaitable<Result<TableWriteResult>> write_table_rows(DbConnection connection, TableWriteSpec spec,
                                                           WriteClock::time_point start) {
  // The job shares the spec through a pointer instead of copying it, because a copy starts without
  // its prepared groups and the reading ahead would be lost.
  auto shared = std::make_shared<TableWriteSpec>(std::move(spec));
  std::function<Result<TableWriteResult>(StatementSession&)> work = [shared, start](StatementSession& s) {
    return write_records(s, *shared, start);
  };
  auto running = on_any_session<TableWriteResult>(std::move(connection), std::move(work), "ODBC write task failed");
  co_return co_await std::move(running);
}

namespace {

// A chunk read ahead whole into plain bulks with nothing else to run, which may go out in one
// bulk with the chunks around it.
bool joinable(const TableWriteSpec& spec) {
  if (spec.mode != "insert" || spec.custom_sql || spec.generated_key_column || spec.pre_sql || spec.post_sql ||
      spec.prepared.groups.empty())
    return false;
  // The groups must cover the records from first to last without a gap. [0, 400) and [400, 1000)
  // over 1000 records pass; if record 400 stood alone, it would have no group and the chunk would
  // be written by itself.
  std::size_t at = 0;
  for (const PreparedGroup& g : spec.prepared.groups) {
    if (g.first != at || !g.values) return false;
    at = g.next;
  }
  return at == spec.rows.size();
}

// The chunks of one turn that share a bulk, until it ends.
class JoinedChunks {
 public:
  // Keeps references to the session and the callback, so both must outlive it;
  // write_table_rows_in_turn creates it inside the job that has both.
  JoinedChunks(StatementSession& s, const WriteDone& give) : s_(s), give_(give) {}

  bool empty() const { return chunks_.empty(); }

  // Adds the chunk to the open bulk (opening one with it when another chunk waits behind it);
  // false leaves the chunk to the caller, after the open bulk ended.
  bool join(TakenWrite& taken) {
    // A bulk is opened only if another chunk waits to share it, while an open one takes any chunk
    // that fits. After a refused bulk, no more chunks join in this turn.
    if (refused_ || (chunks_.empty() && !taken.more) || !joinable(taken.spec)) return false;
    const std::string target = qualified_table_name(taken.spec.table, taken.spec.schema);
    if (s_.join_prepared(target, taken.spec.prepared.groups)) {
      // The spec moves only after the session took its data, so on false the caller still has the
      // chunk whole.
      chunks_.push_back(Joined{std::move(taken.spec), WriteClock::now()});
      pack(chunks_.back());
      return true;
    }
    return false;
  }

  // Ends the open bulk and gives each chunk's outcome, in order; false when one failed (the
  // chunks after it are neither written nor given).
  bool end() {
    if (chunks_.empty()) return true;
    // The joined bulk stands or falls as one. If it was not kept, each chunk is unpacked and goes
    // through write_records alone, so that one bad row costs only its own chunk.
    const bool kept = s_.end_joined() == StatementSession::BulkOutcome::written;
    // A table that refuses the rows of one joined bulk would likely refuse the next as well,
    // and each chunk would go twice: the rest of the turn goes a chunk at a time.
    refused_ = refused_ || !kept;
    bool ok = true;
    for (Joined& c : chunks_) {
      if (!kept) unpack(c);
      Result<TableWriteResult> outcome =
          kept ? Result<TableWriteResult>(result_of(c)) : write_records(s_, c.spec, WriteClock::now());
      ok = outcome.ok();
      // After a kept bulk the rows handed over are an empty list, since the records existed only
      // in packed form by then.
      give_(std::move(outcome), std::move(c.spec.rows));
      if (!ok) break;
    }
    chunks_.clear();
    return ok;
  }

 private:
  struct Joined {
    TableWriteSpec spec;
    // When the chunk joined the bulk; its elapsed time counts from here until its outcome is made,
    // including the wait for the chunks that joined after it.
    WriteClock::time_point taken;
    std::size_t rows = 0;
    // The records, kept only to be written again should the bulk fail: packed, they take a
    // small part of their memory, so that a bulk may hold hundreds of chunks.
    std::vector<std::uint8_t> packed;
  };
  // The chunk's data went out with the bulk; its records are packed and let go here, on the
  // writing thread, while the server stores the rows.
  static void pack(Joined& c) {
    // The count is saved first, as the list is emptied below and result_of still needs it.
    c.rows = c.spec.rows.size();
    // The groups point into the records, so they go before the records are moved away.
    c.spec.prepared.groups.clear();
    json::Json all = json::Json::array();
    json::Json::array_t& list = all.get_ref<json::Json::array_t&>();
    list.reserve(c.rows);
    for (json::Json& r : c.spec.rows) list.push_back(std::move(r));
    c.spec.rows = {};
    json::Json::to_msgpack(all, c.packed);
  }
  // The records back, written as records never read ahead are.
  static void unpack(Joined& c) {
    json::Json all = json::Json::from_msgpack(c.packed);
    c.spec.rows.reserve(c.rows);
    for (json::Json& r : all.get_ref<json::Json::array_t&>()) c.spec.rows.push_back(std::move(r));
    c.packed = {};
  }
  static TableWriteResult result_of(const Joined& c) {
    TableWriteResult r;
    r.written = c.rows;
    const std::size_t slice = std::max<std::uint64_t>(c.spec.row_count, 1);
    // Rounds up to the number of slices walk_records would have counted: 2500 rows at 1000 give
    // (2500 + 999) / 1000 = 3.
    r.chunks = (c.rows + slice - 1) / slice;
    r.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(WriteClock::now() - c.taken).count());
    return r;
  }

  StatementSession& s_;
  const WriteDone& give_;
  std::vector<Joined> chunks_;
  // Once set it stays for the rest of the turn; the next turn starts with a new object.
  bool refused_ = false;
};

}  // namespace

// Writes chunk after chunk on one connection until nothing waits, a chunk fails, the connection
// breaks or the turn has lasted its length. take supplies the chunks, and give receives their
// outcomes in the order they were taken.
asio::awaitable<Result<void>> write_table_rows_in_turn(DbConnection connection, NextWrite take, WriteDone give) {
  std::function<Result<void>(StatementSession&)> work = [take = std::move(take),
                                                         give = std::move(give)](StatementSession& s) -> Result<void> {
    const WriteClock::time_point began = WriteClock::now();
    JoinedChunks joined(s, give);
    for (;;) {
      // The argument tells take whether a bulk is open, that is, whether there is something to
      // finish if no chunk is ready.
      std::optional<TakenWrite> taken = take(!joined.empty());
      if (!taken) {
        // Nothing waits: the rows of the open bulk are kept now rather than after the next chunk.
        if (joined.empty() || !joined.end() || s.broken() || WriteClock::now() - began >= kTurnLength) break;
        // A chunk may have arrived while the bulk was ending, so take is asked once more before
        // the connection is given up.
        continue;
      }
      if (joined.join(*taken)) continue;
      // The open bulk ends before this chunk is written, which keeps the outcomes in order. If a
      // chunk of it failed, the turn stops and the chunk in hand is not written.
      if (!joined.end()) break;
      Result<TableWriteResult> written = write_records(s, taken->spec, WriteClock::now());
      const bool ok = written.ok();
      give(std::move(written), std::move(taken->spec.rows));
      if (!ok || s.broken() || WriteClock::now() - began >= kTurnLength) break;
    }
    // Success here says only that the turn ran. The errors of single chunks have gone to give, and
    // the caller sees an error from this function when the work could not be run, for instance
    // without a connection.
    return {};
  };
  auto running = on_any_session<void>(std::move(connection), std::move(work), "ODBC write task failed");
  co_return co_await std::move(running);
}

asio::awaitable<Result<std::optional<json::Json>>> query_first_value(DbConnection connection, std::string sql,
                                                                     std::vector<json::Json> params) {
  std::function<Result<std::optional<json::Json>>(StatementSession&)> work =
      [sql = std::move(sql), params = std::move(params)](StatementSession& s) { return s.query_first_value(sql, params); };
  auto running = on_any_session<std::optional<json::Json>>(std::move(connection), std::move(work));
  co_return co_await std::move(running);
}

asio::awaitable<Result<void>> run_labelled_sql(DbConnection connection, std::string sql, std::string label) {
  // Nothing to run means no connection is taken from the pool.
  if (split_sql_statements(sql).empty()) co_return Result<void>();
  std::function<Result<void>(StatementSession&)> work = [sql, label](StatementSession& s) {
    return run_sql_pieces(s, sql, label);
  };
  auto running = on_any_session<void>(std::move(connection), std::move(work));
  // A failed statement already has the label from run_sql_pieces. Testing for it keeps the text
  // from reading "Pre-SQL failed: Pre-SQL failed: ...".
  Result<void> done = co_await std::move(running);
  // A connection that could not be had fails the step like a statement would.
  if (!done && !done.error().starts_with(label + " failed: "))
    co_return make_error(fmt::format("{} failed: {}", label, done.error()));
  co_return done;
}

}  // namespace velmora::db::sql_write
