// Statements of the table writer on an ODBC connection. Every statement runs on its own under
// the connection's state: autocommit on a pooled connection, the open transaction on a held one.
#include <utility>

#include "db/sql_write/odbc_statements.h"
#include "db/sql_write/table_writer.h"

namespace velmora::db::sql_write {

namespace {

// Room for a key returned through an output parameter; a longer key fails its row.
constexpr std::size_t kOdbcKeyRoom = 4000;

class OdbcSession final : public StatementSession {
 public:
  explicit OdbcSession(void* dbc) : cache_(dbc) {}
  SqlStyle style() const override { return SqlStyle::odbc; }
  // Rows go one statement each: no statement of several rows is made.
  std::size_t max_parameters() const override { return 1; }

  Result<void> execute_plain(const std::string& sql) override { return cache_.execute_direct(sql); }

  Result<std::optional<json::Json>> execute(const std::string& sql, const std::vector<json::Json>& params,
                                            bool /*want_key*/) override {
    auto done = cache_.execute_counted(sql, params);
    if (!done) return std::move(done).take_error();
    return std::optional<json::Json>();
  }
  Result<std::optional<std::uint64_t>> execute_counted(const std::string& sql,
                                                       const std::vector<json::Json>& params) override {
    return cache_.execute_counted(sql, params);
  }
  Result<std::optional<std::string>> query_text(const std::string& sql, const std::vector<json::Json>& params) override {
    return cache_.query_text(sql, params);
  }
  Result<std::optional<std::string>> execute_with_output(const std::string& sql,
                                                         const std::vector<json::Json>& params) override {
    return cache_.execute_with_output(sql, params, kOdbcKeyRoom);
  }
  bool broken() const override { return cache_.connection_lost(); }

 private:
  OdbcStatementCache cache_;
};

}  // namespace

std::unique_ptr<StatementSession> make_odbc_session(void* dbc) { return std::make_unique<OdbcSession>(dbc); }

}  // namespace velmora::db::sql_write
