// The database sink's write rate against each database's own bulk load, side by side in one
// run: 1M generated rows (id, text, decimal, timestamp, boolean) sent through a port channel
// into the sink_db node body, then the same rows from a CSV file through psql's \copy, the
// MariaDB client's LOAD DATA LOCAL INFILE and the sqlite3 shell's .import. Prints rows per
// second of both, the ratio, and the process's peak RSS after each dialect.
// Needs the exports of scripts/test-services.sh. VELMORA_BENCH_ROWS changes the row count,
// VELMORA_BENCH_BATCH the sink's batchSize (1000), VELMORA_BENCH_DIALECTS the databases measured
// ("postgresql,mysql,sqlite"). The table is named after the process, so that runs side by side
// on the shared servers keep apart. VELMORA_BENCH_COMMIT_FLOOR=1 also times, on the same disk,
// one SQLite commit of one row per chunk of batchSize rows (the sink commits once per chunk):
// what the sink can never go below there, whatever it does between commits.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "engine/node_context.h"
#include "engine/node_kind.h"
#include "engine/port_channel.h"
#include "nodes/sink_db/sink_db_node.h"
#include "plan/row.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

#include "bench_env.h"

namespace {

using namespace velmora;
using json::Json;

std::uint64_t bench_rows() {
  const char* v = std::getenv("VELMORA_BENCH_ROWS");
  return v && *v ? std::strtoull(v, nullptr, 10) : 1000000;
}

std::uint64_t bench_batch() {
  const char* v = std::getenv("VELMORA_BENCH_BATCH");
  return v && *v ? std::strtoull(v, nullptr, 10) : 1000;
}

bool bench_dialect(const char* name) {
  const char* v = std::getenv("VELMORA_BENCH_DIALECTS");
  return !v || !*v || std::string(v).find(name) != std::string::npos;
}

std::string ts_text(std::uint64_t i) {
  return fmt::format("2024-01-{:02} {:02}:{:02}:{:02}", 1 + (i / 86400) % 28, (i / 3600) % 24, (i / 60) % 60, i % 60);
}

asio::awaitable<void> generate(engine::PortSender out, std::uint64_t rows) {
  auto schema = plan::build_row_schema({"id", "name", "amount", "ts", "flag"});
  for (std::uint64_t i = 1; i <= rows;) {
    engine::RowBatch batch;
    for (std::size_t k = 0; k < engine::kRowBatch && i <= rows; ++k, ++i) {
      std::vector<plan::Value> v;
      v.reserve(5);
      v.push_back(plan::Value::integer(static_cast<std::int64_t>(i)));
      v.push_back(plan::Value::string(fmt::format("name-{}", i)));
      v.push_back(plan::Value::decimal(*plan::Decimal::parse(fmt::format("{}.{:02}", i % 100000, i % 100))));
      v.push_back(plan::Value::string(ts_text(i)));
      v.push_back(plan::Value::boolean(i % 2 == 0));
      batch.emplace_back(schema, std::move(v));
    }
    auto sending = engine::send_batch(std::move(batch), out);
    (void)co_await std::move(sending);
  }
}

asio::awaitable<Result<monitor::NodeStats>> run_sink(Json settings, std::uint64_t rows) {
  auto [tx, rx] = engine::PortChannel::create(1000);
  auto generating = runtime::spawn(generate(std::move(tx), rows));
  engine::NodeContext ctx;
  ctx.source.node_id = "bench";
  ctx.source.run_id = "bench";
  ctx.settings_json = std::move(settings);
  ctx.config = Json::object();
  engine::NodePorts ports;
  ports.main_input.emplace(std::move(rx));
  auto body = nodes::sink_db::run_sink_db(std::move(ctx), std::move(ports));
  auto stats = co_await std::move(body);
  (void)co_await generating.join();
  co_return stats;
}

void write_csv(const std::string& path, std::uint64_t rows) {
  std::ofstream f(path);
  for (std::uint64_t i = 1; i <= rows; ++i)
    f << i << ",name-" << i << "," << fmt::format("{}.{:02}", i % 100000, i % 100) << "," << ts_text(i) << ","
      << (i % 2 == 0 ? "1" : "0") << "\n";
}

double timed_system(const std::string& command) {
  auto t = std::chrono::steady_clock::now();
  int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "bulk load failed (%d): %s\n", rc, command.substr(0, 60).c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void report(const char* name, std::uint64_t rows, double sink_s, double bulk_s, const char* bulk_name) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double sink_rps = static_cast<double>(rows) / sink_s, bulk_rps = static_cast<double>(rows) / bulk_s;
  std::printf("%-10s sink_db: %.0f rows/s (%.2f s)   %s: %.0f rows/s (%.2f s)   ratio %.2f   peak RSS %ld KiB\n",
              name, sink_rps, sink_s, bulk_name, bulk_rps, bulk_s, sink_rps / bulk_rps, usage.ru_maxrss);
  std::fflush(stdout);
}

double time_sink(runtime::Runtime& rt, Json settings, std::uint64_t rows) {
  auto t = std::chrono::steady_clock::now();
  auto stats = runtime::block_on(rt, run_sink(std::move(settings), rows));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  if (!stats) {
    std::fprintf(stderr, "sink_db failed: %s\n", stats.error().c_str());
    std::exit(1);
  }
  if (stats->rows_out != rows) std::fprintf(stderr, "sink_db wrote %llu of %llu rows\n",
                                            static_cast<unsigned long long>(stats->rows_out),
                                            static_cast<unsigned long long>(rows));
  return s;
}

// Seconds of `commits` transactions of one row each on a new file at `path`, and the median of one.
std::pair<double, double> sqlite_commit_floor(const std::string& path, std::uint64_t commits) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (id, v) VALUES (?, 'name')", -1, &st, nullptr);
  std::vector<double> each;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 1; i <= commits; ++i) {
    const auto t = std::chrono::steady_clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(i));
    sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    each.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::sort(each.begin(), each.end());
  return {total, each.empty() ? 0.0 : each[each.size() / 2]};
}

}  // namespace

int main() {
  const std::uint64_t rows = bench_rows();
  runtime::Runtime rt{4};
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("velmora-sink-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  const std::string csv = (dir / "rows.csv").string();
  write_csv(csv, rows);
  // The file's pages go to the disk now, not while one of the sides is timed.
  if (int fd = ::open(csv.c_str(), O_RDONLY); fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
  const std::string table = fmt::format("velmora_bench_sink_{}", getpid());
  const Json props{{"table", table}, {"batchSize", bench_batch()}, {"flushIntervalMs", 0}};
  auto named = [&table](std::string sql) {
    for (std::size_t at = 0; (at = sql.find("velmora_bench_sink", at)) != std::string::npos; at += table.size())
      sql.replace(at, 18, table);
    return sql;
  };

  if (bench_dialect("postgresql")) {  // PostgreSQL
    const std::string host = bench_env("VELMORA_PG_HOST"), port = bench_env("VELMORA_PG_PORT"),
                      user = bench_env("VELMORA_PG_USER"), password = bench_env("VELMORA_PG_PASSWORD"),
                      database = bench_env("VELMORA_PG_DATABASE");
    setenv("PGPASSWORD", password.c_str(), 1);  // through the environment, never the command line
    const std::string psql = "psql -q -h " + host + " -p " + port + " -U " + user + " -d " + database + " ";
    // Without autovacuum: a vacuum or analyze of the freshly filled table, started by the
    // server at its own moment, would land in one side's time or the other's by chance.
    const std::string create =
        "DROP TABLE IF EXISTS velmora_bench_sink; CREATE TABLE velmora_bench_sink (id BIGINT PRIMARY KEY, name TEXT, "
        "amount NUMERIC(12,2), ts TIMESTAMP, flag BOOLEAN) WITH (autovacuum_enabled = false)";
    std::system(named(psql + "-c \"" + create + "\"").c_str());
    Json resource{{"dialect", "postgresql"}, {"host", host}, {"port", port}, {"user", user}, {"password", password},
                  {"database", database}};
    const double sink_s = time_sink(rt, Json{{"props", props}, {"resource", resource}, {"resourceId", "pg"}}, rows);
    std::system(named(psql + "-c \"" + create + "\"").c_str());
    const double bulk_s = timed_system(named(psql + "-c \"\\copy velmora_bench_sink FROM '" + csv + "' WITH (FORMAT csv)\""));
    std::system(named(psql + "-c \"DROP TABLE velmora_bench_sink\"").c_str());
    report("PostgreSQL", rows, sink_s, bulk_s, "psql \\copy");
  }
  if (bench_dialect("mysql")) {  // MariaDB
    const std::string host = bench_env("VELMORA_MYSQL_HOST"), port = bench_env("VELMORA_MYSQL_PORT"),
                      user = bench_env("VELMORA_MYSQL_USER"), password = bench_env("VELMORA_MYSQL_PASSWORD"),
                      database = bench_env("VELMORA_MYSQL_DATABASE");
    setenv("MYSQL_PWD", password.c_str(), 1);
    const std::string client = "mariadb --local-infile=1 -h " + host + " -P " + port + " -u " + user + " " + database + " ";
    const std::string create =
        "DROP TABLE IF EXISTS velmora_bench_sink; CREATE TABLE velmora_bench_sink (id BIGINT PRIMARY KEY, name "
        "VARCHAR(64), amount DECIMAL(12,2), ts DATETIME, flag BOOLEAN) ENGINE=InnoDB";
    std::system(named(client + "-e \"" + create + "\"").c_str());
    Json resource{{"dialect", "mysql"}, {"host", host}, {"port", port}, {"user", user}, {"password", password},
                  {"database", database}};
    const double sink_s = time_sink(rt, Json{{"props", props}, {"resource", resource}, {"resourceId", "my"}}, rows);
    std::system(named(client + "-e \"" + create + "\"").c_str());
    const double bulk_s = timed_system(named(client + "-e \"LOAD DATA LOCAL INFILE '" + csv +
                                             "' INTO TABLE velmora_bench_sink FIELDS TERMINATED BY ','\""));
    std::system(named(client + "-e \"DROP TABLE velmora_bench_sink\"").c_str());
    report("MariaDB", rows, sink_s, bulk_s, "LOAD DATA");
  }
  if (bench_dialect("sqlite")) {  // SQLite
    const std::string db1 = (dir / "sink.db").string(), db2 = (dir / "import.db").string();
    const std::string create =
        "CREATE TABLE velmora_bench_sink (id INTEGER PRIMARY KEY, name TEXT, amount NUMERIC, ts TEXT, flag INTEGER)";
    std::system(named("sqlite3 " + db1 + " '" + create + "'").c_str());
    const double sink_s = time_sink(
        rt, Json{{"props", props}, {"resource", Json{{"dialect", "sqlite"}, {"database", db1}}}, {"resourceId", "sq"}},
        rows);
    std::system(named("sqlite3 " + db2 + " '" + create + "'").c_str());
    const double bulk_s =
        timed_system(named("sqlite3 " + db2 + " -cmd '.mode csv' '.import " + csv + " velmora_bench_sink'"));
    report("SQLite", rows, sink_s, bulk_s, "sqlite3 .import");
    if (const char* f = std::getenv("VELMORA_BENCH_COMMIT_FLOOR"); f && std::string(f) == "1") {
      const std::uint64_t commits = (rows + std::max<std::uint64_t>(bench_batch(), 1) - 1) / std::max<std::uint64_t>(bench_batch(), 1);
      const auto [floor_s, median_s] = sqlite_commit_floor((dir / "commits.db").string(), commits);
      std::printf("SQLite     %llu commits of one row: %.2f s (median %.2f ms each); the sink at most %.2f of the bulk load\n",
                  static_cast<unsigned long long>(commits), floor_s, median_s * 1000, bulk_s / floor_s);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
