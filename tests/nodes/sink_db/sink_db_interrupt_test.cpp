// Ctrl-C while a transaction member writes, through the whole runner: one request lets the
// rows in flight finish and commit them all; a second ends the process at once and leaves
// nothing written.
#include <signal.h>

#include <fstream>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "cli/runner_fixture.h"
#include "db/pg_probe.h"
#include "support/eventually.h"

namespace velmora::test {
namespace {

using json::Json;

// Waits until the process has a handler for SIGINT, since a signal sent earlier would end it by
// default. Linux lists caught signals as a hexadecimal mask in which signal n is bit n-1, so
// SIGINT, number 2, is the value 2. The file is opened anew on each try because it shows the state
// at the time of reading; if the process is gone, the tries run out and the answer is false.
bool catches_sigint(pid_t pid) {
  return eventually([pid] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))))
        return true;
    return false;
  });
}

// Runs the real runner as a child process on a signed plan and interrupts it at points recognised
// from its output. What counts in the end is the table itself, read from outside the runner's
// transaction.
class SinkDbInterrupt : public RunnerTest {
 protected:
  void SetUp() override {
    auto found = db::test::db_server_from_env("VELMORA_PG_");
    if (!found) GTEST_FAIL() << "the database test peers are not running: source scripts/test-services.sh start";
    server = *found;
    std::random_device rd;
    // A random name keeps runs that share the server apart; it also goes into the run id below.
    table = "sdi" + std::to_string(rd() % 1000000000);
    db::test::pg_column(server, server.database, "CREATE TABLE " + table + " (n INT PRIMARY KEY)");
  }
  void TearDown() override { db::test::pg_column(server, server.database, "DROP TABLE IF EXISTS " + table); }

  // source_db reading `rows` numbers -> sink_db member of transaction "t".
  Json plan(int rows) const {
    Json resource{{"dialect", "postgresql"}, {"host", server.host},         {"port", server.port},
                  {"user", server.user},     {"password", server.password}, {"database", server.database}};
    // The series gives distinct numbers from 1 to `rows`, so the primary key is never violated and
    // a full load leaves exactly `rows` rows.
    Json source{{"props", Json{{"query", "SELECT g AS n FROM generate_series(1, " + std::to_string(rows) + ") g"}}},
                {"resource", resource},
                {"config", Json::object()},
                {"resourceId", "pg"}};
    Json sink{{"props", Json{{"table", table}, {"transactionId", "t"}, {"batchSize", 500}, {"flushIntervalMs", 0},
                             {"sinkColumns", Json::array({Json{{"dbColumn", "n"}, {"dbType", "INT"}}})}}},
              {"resource", resource},
              {"resourceId", "pg"}};
    Json lane{{"lane_id", "l1"},
              {"label", "L1"},
              {"variables", Json::object()},
              {"transactions", Json::array({Json{{"id", "t"}, {"name", "Load"}, {"mode", "native"}}})},
              {"nodes", Json::array({Json{{"node_id", "src"}, {"node_type", "source_db"}, {"label", "Src"}, {"config", Json::object()}, {"spec", source}},
                                     Json{{"node_id", "sd"}, {"node_type", "sink_db"}, {"label", "Sd"}, {"config", Json::object()}, {"spec", sink}}})},
              {"edges", Json::array({Json{{"edge_id", "e1"}, {"source_node", "src"}, {"source_handle", "output"}, {"target_node", "sd"},
                                          {"target_handle", "input"}}})}};
    return Json{{"run_id", "interrupt"}, {"lanes", Json::array({lane})}, {"bridges", Json::array()}};
  }

  // Sends SIGINT once the output or standard error holds each marker in turn.
  ProcessResult run_interrupted(int rows, std::vector<std::string> markers) {
    // The artifact is signed with the same key that is authorised here.
    authorise(key, "ops");
    std::string artifact = write_artifact(make_signed_artifact(key, plan(rows), sample_manifest()));
    RunOptions options;
    options.args = {artifact};
    options.env = {{"HOME", home()}, {"VELMORA_RUNS_DIR", dir.str() + "/runs"}, {"VELMORA_RUN_ID", "r-" + table}};
    options.cwd = dir.str();
    // The position must survive from one callback to the next. A by-value capture is constant
    // inside the lambda, and the shared pointer also keeps copies of the callback on the same
    // position.
    auto next = std::make_shared<std::size_t>(0);
    options.on_output = [markers, next](pid_t pid, const ProcessResult& so_far) {
      // The callback looks for one marker at a time and sends at most one signal per call, so the
      // second marker counts only after the first was seen.
      if (*next >= markers.size()) return;
      if (so_far.err.find(markers[*next]) == std::string::npos && so_far.out.find(markers[*next]) == std::string::npos)
        return;
      // Moved on before the signal is sent, because the text so far keeps the old marker and would
      // trigger again on the next call.
      ++*next;
      if (catches_sigint(pid)) kill(pid, SIGINT);
    };
    return run_runner(options);
  }
  // Sees committed rows only, so an open or abandoned transaction counts as nothing.
  std::string count() { return db::test::pg_column(server, server.database, "SELECT count(*) FROM " + table).at(0); }

  db::test::DbServer server;
  std::string table;
};

TEST_F(SinkDbInterrupt, ASecondCtrlCExitsAtOnceWithNothingWritten) {
  // Interrupted once the member has reported chunks written inside the transaction.
  const std::string written = "\"node_id\":\"sd\",\"rows_in\":";
  // The first signal follows a progress event of "sd", the second the runner's own reply to the
  // first. Two million rows in batches of 500 keep the member writing in between.
  ProcessResult r = run_interrupted(2000000, {written, "termination requested"});
  // 130 is 128 plus 2, the usual exit code for a process ended by SIGINT.
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_NE(r.out.find(written), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("second termination request: exiting now\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("COMMIT"), std::string::npos) << r.err;
  EXPECT_EQ(count(), "0");
}

TEST_F(SinkDbInterrupt, OneCtrlCLetsTheRowsInFlightFinishAndCommitsThemAll) {
  // The signal is sent once the transaction has begun. All 20000 rows, 40 batches of 500, must
  // still arrive, and the run ends as a success with exit code 0.
  ProcessResult r = run_interrupted(20000, {"[tx] group 't': BEGIN (native, resource 'pg')"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("termination requested"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[tx] group 't': COMMIT (aborted=false, resource 'pg')\n"), std::string::npos) << r.err;
  EXPECT_EQ(count(), "20000");
}

}  // namespace
}  // namespace velmora::test
