/*
 * Runs single statements on a leased PostgreSQL connection and decides at the end whether that
 * connection may go back to its pool. The destructor relies on the idle test: only a healthy
 * connection outside a transaction is left to the lease, and another is discarded.
 */
#include "db/held_pg_connection.h"

#include <postgresql/libpq-fe.h>

#include "base/secrets.h"
#include "base/text.h"

namespace velmora::db {

bool pg_connection_idle(const PgClientConnection& conn) {
  return conn.conn && PQstatus(conn.conn) == CONNECTION_OK && PQtransactionStatus(conn.conn) == PQTRANS_IDLE;
}

Result<void> pg_run_statement(PgClientConnection& conn, const std::string& sql) {
  if (!conn.conn) return make_error("no connection");
  PGresult* res = PQexec(conn.conn, sql.c_str());
  // A null result, as when libpq runs out of memory, is treated as a fatal error.
  const ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    const char* msg = res ? PQresultErrorMessage(res) : PQerrorMessage(conn.conn);
    if (!msg || !*msg) msg = PQerrorMessage(conn.conn);
    // One line: the client library breaks its own texts over several.
    std::string text;
    for (char c : text::trim(msg ? msg : "")) {
      const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
      if (!blank)
        text += c;
      else if (!text.empty() && text.back() != ' ')
        text += ' ';
    }
    text = secrets::mask_secrets(text);
    // `msg` may point into `res`, so it is freed only after the copy.
    PQclear(res);
    if (text.empty()) text = "the server gave no answer";
    return make_error(std::move(text));
  }
  // The tag also points into `res` and must be compared before PQclear.
  const std::string_view tag = PQcmdStatus(res);
  const bool turned_to_rollback = tag == "ROLLBACK" && !std::string_view(sql).starts_with("ROLLBACK");
  PQclear(res);
  if (turned_to_rollback) return make_error("the transaction was aborted by an earlier error; the server rolled it back");
  return {};
}

HeldPgConnection::~HeldPgConnection() {
  if (connection.get() && !pg_connection_idle(*connection)) connection.discard();
}

}  // namespace velmora::db
