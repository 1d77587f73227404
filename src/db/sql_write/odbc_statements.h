#pragma once
// Statements of the table writer on an ODBC connection: the JSON value of a write record as a
// bound input parameter, the statements of one write prepared once per text, and the probe
// that tells whether a table is there. Blocking; one thread at a time per connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "db/odbc_query.h"

namespace velmora::db::sql_write {

// The parameter of one write value. Texts that read as a date ("YYYY-MM-DD", exactly) or a
// date-time go as the driver's date or timestamp structure, unless the driver describes the
// target as a character column (`target_sql_type`, 0 when not known): a text column keeps
// the text as written. An unsigned integer beyond the signed range goes as decimal text,
// never through a double.
OdbcParameter to_odbc_param(const json::Json& v, short target_sql_type = 0, short target_digits = 0);

// Precision and scale of a decimal text as a SQL_DECIMAL parameter declares them.
struct DecimalShape {
  std::uint64_t precision = 1;
  short scale = 0;
};
DecimalShape decimal_shape(std::string_view text);

// A key read back as text: an optional sign and digits that fit in 64 bits give an integer,
// anything else stays the text.
json::Json key_text_to_json(std::string_view text);

// The statements of one write on one connection, each text prepared once.
class OdbcStatementCache {
 public:
  explicit OdbcStatementCache(void* dbc) : dbc_(dbc) {}
  ~OdbcStatementCache();
  OdbcStatementCache(const OdbcStatementCache&) = delete;
  OdbcStatementCache& operator=(const OdbcStatementCache&) = delete;

  // The affected rows; nullopt when the driver keeps no count.
  Result<std::optional<std::uint64_t>> execute_counted(const std::string& sql, const std::vector<json::Json>& values);
  // The first column of the first row, trimmed; nullopt for no row or NULL.
  Result<std::optional<std::string>> query_text(const std::string& sql, const std::vector<json::Json>& values);
  // `sql`'s last marker is an output text: its value (nullopt for NULL). A value of `room`
  // bytes or more fails rather than arriving cut.
  Result<std::optional<std::string>> execute_with_output(const std::string& sql, const std::vector<json::Json>& values,
                                                         std::size_t room);
  // One statement run directly, any result set closed unread.
  Result<void> execute_direct(const std::string& sql);
  // Set once a failure's SQLSTATE says the connection is gone.
  bool connection_lost() const { return lost_; }

 private:
  struct Prepared {
    void* stmt = nullptr;
    // Per marker: the target's SQL type once asked (0: the driver could not tell).
    std::vector<std::optional<short>> target_type;
    std::vector<short> target_digits;
  };
  struct OutputText;
  Result<Prepared*> prepare(const std::string& sql);
  // Binds and executes; the statement's cursor is open when it gave rows.
  Result<void*> run(const std::string& sql, const std::vector<json::Json>& values, std::vector<OdbcParameter>& params,
                    OutputText* output);
  Error failure(std::string_view function, short handle_type, void* handle);

  void* dbc_;
  std::unordered_map<std::string, Prepared> statements_;
  bool lost_ = false;
};

// Whether a driver's failure text says the table is not there (and nothing else went wrong).
bool odbc_table_missing(std::string_view failure_text);

}  // namespace velmora::db::sql_write
