// The database source's reading rate on the PostgreSQL test server against the server's own
// COPY: 1M rows (id, text, numeric, timestamp, boolean) read by the query stream into a port
// channel that a task drains, then the same SELECT through psql's \copy to /dev/null, both in
// this run. Prints rows per second of both, the ratio, and the process's peak RSS.
// Needs the exports of scripts/test-services.sh.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/db_connection.h"
#include "db/query_stream.h"
#include "engine/port_channel.h"
#include "plan/node_spec.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

#include "bench_env.h"

namespace {

using namespace velmora;

// Times the same SELECT twice, once through the query stream and once through psql. For the
// stream, read_all pulls blocks of rows and sends them into a channel while drain, running as its
// own task, counts and discards them; main divides that count by the elapsed time. Errors come
// back as text, and an empty string means success. The table must exist before either side starts,
// so main creates it ahead of both clocks.
constexpr const char* kBenchSelect = "SELECT id, t, n, ts, b FROM velmora_bench_rows";

asio::awaitable<std::uint64_t> drain(engine::PortReceiver in) {
  std::uint64_t n = 0;
  std::vector<plan::Row> rows;
  for (;;) {
    rows.clear();
    auto receiving = in.receive_many(rows, engine::kRowBatch);
    std::size_t got = co_await std::move(receiving);
    if (got == 0) co_return n;
    n += got;
  }
}

// Owns the sending end, so leaving by any of the returns lets go of it, and that is how drain
// learns that no more rows will come.
asio::awaitable<std::string> read_all(db::DbConnection conn, engine::PortSender out) {
  auto starting = db::start_query(conn, kBenchSelect, {});
  auto stream = co_await std::move(starting);
  if (!stream) co_return stream.error();
  std::vector<plan::Row> rows;
  for (;;) {
    auto reading = (*stream)->next_rows(rows, engine::kRowBatch);
    // There are three outcomes: an error, false for the end of the result, and true for a block to
    // forward. Rows are sent on only after true.
    auto more = co_await std::move(reading);
    if (!more) co_return more.error();
    if (!*more) co_return std::string();
    engine::RowBatch batch(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    // The elements were moved out one by one, so the vector keeps its capacity for the next block.
    rows.clear();
    auto sending = engine::send_batch(std::move(batch), out);
    (void)co_await std::move(sending);
  }
}

// The pointer must stay valid until the coroutine ends; main ensures this by blocking on it.
asio::awaitable<std::string> run_bench_query(db::DbConnection conn, std::uint64_t* rows_out) {
  auto [tx, rx] = engine::PortChannel::create(1000);
  // Started before the reading, so that the channel is being emptied while read_all fills it.
  auto drained = runtime::spawn(drain(std::move(rx)));
  auto reading = read_all(conn, std::move(tx));
  std::string error = co_await std::move(reading);
  // Joined only after read_all has finished: drain returns at the end of the channel, so waiting
  // for it first would block for good.
  auto joined = co_await drained.join();
  *rows_out = joined.ok() ? joined.value() : 0;
  co_return error;
}

}  // namespace

int main() {
  const std::string host = bench_env("VELMORA_PG_HOST"), port = bench_env("VELMORA_PG_PORT"),
                    user = bench_env("VELMORA_PG_USER"), password = bench_env("VELMORA_PG_PASSWORD"),
                    database = bench_env("VELMORA_PG_DATABASE");
  runtime::Runtime rt{4};
  auto spec = plan::read_node_spec(json::Json{{"resource", json::Json{{"host", host}, {"port", port}, {"user", user},
                                                                        {"password", password}, {"database", database}}}});
  auto in = db::read_db_connection_inputs(*spec);
  db::DbConnectSpec connect;
  connect.dialect = "postgresql";
  connect.target = *db::build_db_target(in, false);
  auto conn = runtime::block_on(rt, db::open_db_connection(connect));
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().c_str());
    return 1;
  }
  // The password reaches psql through its environment, never its command line.
  setenv("PGPASSWORD", password.c_str(), 1);
  const std::string psql = "psql -q -h " + host + " -p " + port + " -U " + user + " -d " +
                           database + " ";
  // An existing table is kept, so only the first run pays for filling it. Row g = 3 has n = 3.75,
  // ts = 2024-01-01 00:00:03 and b = false.
  std::system((psql + "-c \"CREATE TABLE IF NOT EXISTS velmora_bench_rows AS SELECT g AS id, md5(g::text) AS t, "
                      "(g * 1.25)::numeric(12,2) AS n, timestamp '2024-01-01' + g * interval '1 second' AS ts, "
                      "g % 2 = 0 AS b FROM generate_series(1, 1000000) g\" >/dev/null")
                  .c_str());

  std::uint64_t rows = 0;
  // The connection is already open here, while the time of the psql side includes starting the
  // process and connecting.
  auto t0 = std::chrono::steady_clock::now();
  std::string error = runtime::block_on(rt, run_bench_query(*conn, &rows));
  double source_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!error.empty()) {
    std::fprintf(stderr, "read failed: %s\n", error.c_str());
    return 1;
  }
  auto t1 = std::chrono::steady_clock::now();
  int rc = std::system((psql + "-c \"\\copy (" + kBenchSelect + ") TO '/dev/null'\"").c_str());
  double copy_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  rusage usage{};
  // Covers this process only; the memory of the psql child is not in the figure.
  getrusage(RUSAGE_SELF, &usage);
  const double source_rps = static_cast<double>(rows) / source_s;
  // Nothing counts the rows psql copies, so this rate rests on the table's 1000000 rows.
  const double copy_rps = 1000000.0 / copy_s;
  std::printf("source_db stream: %llu rows in %.3f s = %.0f rows/s\n", static_cast<unsigned long long>(rows), source_s,
              source_rps);
  std::printf("psql \\copy:       1000000 rows in %.3f s = %.0f rows/s%s\n", copy_s, copy_rps,
              rc == 0 ? "" : " (psql failed)");
  std::printf("ratio stream/copy: %.2f\npeak RSS: %ld KiB\n", source_rps / copy_rps, usage.ru_maxrss);
  runtime::block_on(rt, db::close_db_connection(*conn));
  return 0;
}
