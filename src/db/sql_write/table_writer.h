#pragma once
// The table writer shared by the dialects: the order of steps of one chunk write, the
// statement per write mode, the row-error policy and the counts. Each dialect supplies a
// StatementSession over one of its connections (binding and execution); a further dialect
// (ODBC) plugs in the same way. ODBC has no portable upsert, merge or key return: its rows
// go one statement each, upserts as UPDATE, a probe and INSERT, and keys by the dialect's means.
//
// Inserts and upserts of consecutive records with the same columns go out as one multi-row
// statement; when such a statement fails, its records are written again one by one, so each
// record still gets its own outcome under the row policy.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "db/db_connection.h"
#include "db/sql_write/statement_builders.h"
#include "db/sql_write/table_write_spec.h"

namespace velmora::db::sql_write {

enum class SqlStyle : std::uint8_t { postgres, mysql, sqlite, odbc };

// One connection, used from one blocking thread at a time. Errors are the database's text.
class StatementSession {
 public:
  virtual ~StatementSession() = default;
  virtual SqlStyle style() const = 0;
  // The largest number of parameters one statement may bind.
  virtual std::size_t max_parameters() const = 0;
  virtual Result<void> execute_plain(const std::string& sql) = 0;
  // Executes with the values bound by the dialect's rules; with `want_key` the generated key
  // (PostgreSQL: the one returned row's first column, which must come back; others: the
  // statement's insert id, nullopt when there is none).
  virtual Result<std::optional<json::Json>> execute(const std::string& sql, const std::vector<json::Json>& params,
                                                    bool want_key) = 0;
  // Runs a query with the values bound as execute binds them and reads the first column of its
  // first row as a generated key is read; nullopt when no row comes back.
  virtual Result<std::optional<json::Json>> query_first_value(const std::string& sql,
                                                              const std::vector<json::Json>& params) {
    return make_error("this connection cannot run the query");
  }
  // A bulk path for plain inserts (no column functions) that stores exactly what the INSERT
  // statements would. `failed` sends the caller to one statement per record, which gives each
  // record its own outcome.
  enum class BulkOutcome : std::uint8_t { written, failed, not_applicable };
  virtual BulkOutcome bulk_insert(const std::string& target, const std::vector<std::string>& columns,
                                  const std::vector<RowPairs>& rows) {
    return BulkOutcome::not_applicable;
  }
  // bulk_insert of a group read ahead by prepare_table_write, whose records still hold their values.
  virtual BulkOutcome bulk_insert_prepared(const std::string& target, PreparedGroup& group) {
    return BulkOutcome::not_applicable;
  }
  // Chunks written back to back may share one bulk (PostgreSQL: one COPY), which costs the
  // server less than a bulk each. join_prepared adds a chunk's groups, read ahead, to the bulk
  // open on the session, opening one when none is; false when it cannot take them, and then
  // nothing of them was sent. end_joined ends the open bulk: all of its rows are kept (written)
  // or none (failed).
  virtual bool join_prepared(const std::string& target, std::vector<PreparedGroup>& groups) { return false; }
  virtual BulkOutcome end_joined() { return BulkOutcome::not_applicable; }
  // Where to tell the column types the session finds (PostgreSQL: for its COPYs).
  virtual void keep_column_types_in(std::shared_ptr<ColumnTypeNotes> notes) {}
  // Whether a statement of several rows that fails leaves none of them written, so that they
  // can be written again one by one. Not so on a MySQL table whose engine has no transactions:
  // the rows before the failing one stay, and writing them again would double them.
  virtual bool failed_statements_write_nothing(std::string_view qualified_table) { return true; }
  // Around the records of one write (SQLite: one transaction, so rows do not each wait for the disk).
  virtual void begin_records() {}
  // Fails when the records written cannot be kept (a failed COMMIT).
  virtual Result<void> end_records() { return {}; }
  // The connection may be left in a state unfit for reuse.
  virtual bool broken() const { return false; }
  // ODBC: the affected rows (nullopt when the driver keeps no count); the first column of the
  // first row, trimmed (nullopt: no row, or NULL); a statement whose last marker is an output
  // text, and that text.
  virtual Result<std::optional<std::uint64_t>> execute_counted(const std::string& sql,
                                                               const std::vector<json::Json>& params);
  virtual Result<std::optional<std::string>> query_text(const std::string& sql, const std::vector<json::Json>& params);
  virtual Result<std::optional<std::string>> execute_with_output(const std::string& sql,
                                                                 const std::vector<json::Json>& params);
};

std::unique_ptr<StatementSession> make_postgres_session(PgClientConnection& conn);
std::unique_ptr<StatementSession> make_mysql_session(MysqlClientConnection& conn);
std::unique_ptr<StatementSession> make_sqlite_session(SqliteClientConnection& conn);
// On an ODBC connection handle (SQLHDBC) in the caller's hands for the session's life.
std::unique_ptr<StatementSession> make_odbc_session(void* dbc);

// MySQL: `values` (row by row, `columns` to a row) as one bulk execution binds them; none when
// they cannot go together (types differ within a column, too many bytes).
std::unique_ptr<PreparedValues> prepare_mysql_values(const std::vector<const json::Json*>& values, std::size_t columns);

// PostgreSQL: `values` (row by row, `columns` to a row) made into the data of one COPY for the
// types `notes` holds for `column_list` of `target`; none when it holds none, or when COPY
// would not store a value as a statement would.
std::unique_ptr<PreparedValues> prepare_postgres_values(const std::vector<const json::Json*>& values,
                                                        std::size_t columns, const std::string& target,
                                                        const std::string& column_list, const ColumnTypeNotes& notes);

// Reads ahead, on the caller's thread and with no connection, what the write of `spec` would
// read of its records before each bulk execution (plain inserts: MySQL's arrays, and PostgreSQL's
// COPY data when the spec's column notes hold the types): a chunk prepared while the one before
// it is written then goes straight to the server. The records keep their values; a write that
// cannot use what was read writes them as an unprepared spec would.
void prepare_table_write(TableWriteSpec& spec);

// "Oracle", "Informix", or "generic ODBC" for any other dialect word.
std::string_view odbc_dialect_label(std::string_view dialect);

// Blocking: the whole write of one set of write settings on one session; its records are consumed.
Result<TableWriteResult> write_records(StatementSession& session, TableWriteSpec& spec,
                                       WriteClock::time_point start);

// Blocking: the records of one write on a lane transaction's held connection. The member runs
// Pre-SQL, truncation and Post-SQL itself on that connection, so none of them runs here
// ("truncate_insert" writes inserts). One statement per record; unless the row policy is
// "stop", each record sits between "SAVEPOINT tq_row" and its release (or a rollback to it),
// so a failed record leaves the transaction usable. Under "stop" a failed record leaves the
// transaction aborted, for the caller's own savepoint to restore.
Result<TableWriteResult> write_records_in_transaction(StatementSession& session, TableWriteSpec& spec,
                                                      WriteClock::time_point start);

// Blocking: one fixed statement; "{statement} failed: {error}".
Result<void> run_labelled_statement(StatementSession& session, const std::string& statement);

// Blocking: the pieces of a free SQL text, in order; "{label} failed: {error}".
Result<void> run_sql_pieces(StatementSession& session, const std::string& sql, const std::string& label);

// The chunk write on a pooled connection of the resource, on the blocking pool.
asio::awaitable<Result<TableWriteResult>> write_table_rows(DbConnection connection, TableWriteSpec spec,
                                                           WriteClock::time_point start);
// Chunk writes in turn on one pooled connection, on the blocking pool: `take` gives each next
// write (nullopt: none for now, and the turn ends) and `give` its outcome. A failed write ends
// the turn, and so does the first write that ends a second or more after the turn began, so
// that the connection goes back to the pool now and then; the caller starts another turn for
// the writes still to come. What the session learns of the table and its statements serves
// the writes of the turn that follow, as long as none fails. The error is the connection's or
// the job's, when no write could run. `give` also receives the write's spent records, for the
// caller to let go of on its own thread: freeing them here would hold up the next write.
// Plain inserts read ahead that wait one behind the other go out as one bulk while the next
// one is there without waiting (join_prepared); their outcomes come when it ends, in order.
// When it fails, each of its chunks is written again on its own, so every row still gets its
// own outcome, and after a failed chunk nothing more is written.
struct TakenWrite {
  TableWriteSpec spec;
  // Another write waits behind this one.
  bool more = false;
};
// With `hold` the turn goes on when no write waits: it still has one to end.
using NextWrite = std::function<std::optional<TakenWrite>(bool hold)>;
using WriteDone = std::function<void(Result<TableWriteResult>, std::vector<json::Json> spent)>;
asio::awaitable<Result<void>> write_table_rows_in_turn(DbConnection connection, NextWrite take, WriteDone give);
// A one-value query (query_first_value) on a pooled connection, on the blocking pool.
asio::awaitable<Result<std::optional<json::Json>>> query_first_value(DbConnection connection, std::string sql,
                                                                     std::vector<json::Json> params);
// Free SQL (Pre-SQL, Post-SQL, DDL) on a pooled connection, on the blocking pool.
asio::awaitable<Result<void>> run_labelled_sql(DbConnection connection, std::string sql, std::string label);

// On a lane transaction's held ODBC connection, its lock held for the whole call. The records
// of one write: Pre-SQL, truncation and Post-SQL are the member's own steps, so none runs here
// ("truncate_insert" writes inserts). Free SQL: "{label} failed: {error}".
asio::awaitable<Result<TableWriteResult>> write_table_rows_held(std::shared_ptr<HeldOdbcConnection> held,
                                                                TableWriteSpec spec, WriteClock::time_point start);
asio::awaitable<Result<void>> run_labelled_sql_held(std::shared_ptr<HeldOdbcConnection> held, std::string sql,
                                                    std::string label);

// An identity lookup (the SELECT of build_identity_lookup_query) on an ODBC resource: the first
// column of the first row as a key (a text of digits becomes an integer); none for no row or
// NULL; "identity map lookup failed: {}". On a pooled connection, or on a held one.
asio::awaitable<Result<std::optional<json::Json>>> lookup_identity_odbc(DbConnection connection, std::string sql,
                                                                       std::vector<json::Json> values);
asio::awaitable<Result<std::optional<json::Json>>> lookup_identity_odbc_held(std::shared_ptr<HeldOdbcConnection> held,
                                                                            std::string sql,
                                                                            std::vector<json::Json> values);

// Blocking: whether "SELECT 1 FROM {table} WHERE 1 = 0" runs. Only an answer that the table is
// not there reads as absent; any other failure is returned, and a table text that is not a
// (schema-)qualified identifier is refused unrun.
Result<bool> check_table_exists(StatementSession& session, std::string_view table);
// The same on a pooled connection of an ODBC resource, on the blocking pool.
asio::awaitable<Result<bool>> odbc_table_exists(DbConnection connection, std::string table);

}  // namespace velmora::db::sql_write
