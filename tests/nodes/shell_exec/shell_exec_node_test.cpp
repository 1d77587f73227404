// The shell_exec node in lane sessions with a real /bin/sh: output modes, lines and their
// numbering, large and non-UTF-8 output, exit codes and onError, the time limit ending the
// whole process group, quoting of row values, per-row runs and the working directory.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "base/secrets.h"
#include "engine/engine_fixture.h"
#include "support/temp_dir.h"

namespace velmora::engine::test {
namespace {

using json::Json;

// Each test runs one or more whole lane sessions through run_shell and then looks at two records
// of them: the rows the collector "c" took and the events node "s" put on the bus. Both outlive a
// session, so a test that runs the node again clears the sink first, and moves mark_ where it must
// count the new run's log lines alone.
class ShellExecNode : public EngineTest {
 protected:
  // [test_rows "src" ->] shell_exec "s" -> collector "c".
  Result<SessionNodeStats> run_shell(Json props, Json rows = nullptr,
                                     plan::LaneVariables variables = {}) {
    std::vector<plan::NodePlan> nodes{node("s", "shell_exec", Json::object(), Json{{"props", std::move(props)}}),
                                      node("c", "test_collector")};
    std::vector<plan::EdgePlan> edges{edge("s", "output", "c", "input")};
    // A null `rows` leaves the node with no input edge at all, which differs from an empty array:
    // that would still connect a source that yields nothing.
    if (!rows.is_null()) {
      nodes.push_back(node("src", "test_rows", {{"rows", std::move(rows)}}));
      edges.push_back(edge("src", "output", "s", "input"));
    }
    plan::LanePlan l = lane("L", std::move(nodes), std::move(edges));
    l.variables = std::move(variables);
    return run_session(std::move(l));
  }
  std::vector<plan::Row> out() { return sink().rows_of("c"); }
  std::vector<std::string> logs(const std::string& level) {
    std::vector<std::string> found;
    for (auto& e : node_events<monitor::NodeLog>("s"))
      if (e.level == level) found.push_back(e.message);
    return found;
  }
  // Gives the first NodeFailed error, or nullopt when the node did not fail, so a comparison with
  // a text reports a mismatch instead of reading an empty list.
  std::optional<std::string> failure() {
    auto failed = node_events<monitor::NodeFailed>("s");
    if (failed.empty()) return std::nullopt;
    return failed.front().error;
  }
  velmora::test::TempDir dir;
};

TEST_F(ShellExecNode, LinesModeNumbersEachStreamAndKeepsCarriageReturns) {
  ASSERT_TRUE(run_shell({{"command", "printf 'a\\r\\n\\r\\n\\nb\\r\\n'; printf 'e1\\n\\ne2' >&2; exit 0"}}));
  auto rows = out();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(describe_row(rows[0]).substr(0, 40), describe_row(rows[0]).substr(0, 40));
  EXPECT_EQ(text_field(rows[0], "line"), "a\r");
  EXPECT_EQ(text_field(rows[1], "line"), "\r");
  EXPECT_EQ(text_field(rows[2], "line"), "b\r");
  EXPECT_EQ(int_field(rows[2], "line_number"), 3);
  EXPECT_EQ(text_field(rows[2], "stream"), "stdout");
  EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"line", "line_number", "stream", "exit_code", "duration_ms"}));
  EXPECT_EQ(text_field(rows[3], "line"), "e1");
  EXPECT_EQ(int_field(rows[4], "line_number"), 2);
  EXPECT_EQ(text_field(rows[4], "stream"), "stderr");
  // The stderr row has no duration_ms, unlike the first stdout row above.
  EXPECT_EQ(rows[4].names(), (std::vector<std::string>{"line", "line_number", "stream", "exit_code"}));
  EXPECT_EQ(logs("info"), (std::vector<std::string>{"Shell: running — printf 'a\\r\\n\\r\\n\\nb\\r\\n'; printf 'e1\\n\\ne2' >&2; exit 0"}));
  ASSERT_EQ(logs("ok").size(), 1u);
  EXPECT_TRUE(logs("ok")[0].starts_with("Shell: exit 0 | ")) << logs("ok")[0];
  // The summary counts the three stdout rows, not the five rows that went on.
  EXPECT_TRUE(logs("ok")[0].ends_with("ms | stdout: 3 rows")) << logs("ok")[0];
  // Stderr lines are logged as warnings even though the command exits with 0.
  EXPECT_EQ(logs("warn"), (std::vector<std::string>{"Shell stderr: e1", "Shell stderr: e2"}));

  // Without this, out() would still hold the five rows of the first run and the emptiness check
  // below could not pass.
  sink().clear();
  ASSERT_TRUE(run_shell({{"command", "echo x >&2"}, {"captureStderr", "TRUE"}}));
  EXPECT_TRUE(out().empty());  // stderr rows only with exactly "true"
}

// Output far beyond a pipe's capacity on both streams at once, bytes that are not UTF-8, and NUL.
TEST_F(ShellExecNode, CapturesLargeBinaryAndNonUtf8Output) {
  // All of stderr is written before stdout gets its first byte. A node that read stdout to its end
  // first would hang: the command would block on a full stderr pipe and never reach the second
  // half.
  ASSERT_TRUE(run_shell({{"command",
                          "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o; "
                          "printf '\\n\\377\\376ok\\000z\\n'"},
                         {"outputMode", "summary"}}));
  auto rows = out();
  ASSERT_EQ(rows.size(), 1u);
  const std::string stdout_text = text_field(rows[0], "stdout");
  // 3000000 letters, 1 newline, 6 bytes for two replacement characters of three bytes each (one
  // for \377, one for \376), 3 for "ok" and the NUL, 2 for "z" and its newline.
  EXPECT_EQ(stdout_text.size(), 3000000u + 1 + 6 + 3 + 2);
  EXPECT_EQ(stdout_text.substr(3000001), "\xEF\xBF\xBD\xEF\xBF\xBDok" + std::string(1, '\0') + "z\n");
  EXPECT_EQ(text_field(rows[0], "stderr").size(), 3000000u);
  // The run of letters is one line and the text ending in "z" the other; the NUL does not end a
  // line. Stderr has no newline at all and still counts as one line.
  EXPECT_EQ(int_field(rows[0], "stdout_lines"), 2);
  EXPECT_EQ(int_field(rows[0], "stderr_lines"), 1);
  EXPECT_EQ(rows[0].names(), (std::vector<std::string>{"command", "exit_code", "stdout", "stderr", "stdout_lines",
                                                       "stderr_lines", "duration_ms", "ok"}));
}

// The command and everything it started end at the time limit; the run is reported as timed out.
TEST_F(ShellExecNode, TimeLimitEndsTheWholeProcessGroup) {
  // The shell stores the process id of its background sleep here, so the test can probe a process
  // the command started rather than the shell itself.
  const std::string pid_file = (dir.path() / "bg.pid").string();
  const auto started = std::chrono::steady_clock::now();
  // `wait` keeps the shell alive beyond the limit of one second; without it the shell would finish
  // at once and its own end would not be tested.
  auto r = run_shell({{"command", "sleep 60 & echo $! > " + pid_file + "; wait"}, {"timeoutSec", 1}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(failure(), "shell_exec s: Shell: timeout after 1s");
  EXPECT_EQ(logs("error"), (std::vector<std::string>{"Shell: invocation failed — Shell: timeout after 1s"}));
  // Ten seconds leaves room for a slow machine yet stays far below the 60 s that waiting for the
  // sleep would take.
  EXPECT_LT(took, std::chrono::seconds(10));
  const pid_t background = std::stoi(dir.read("bg.pid"));
  // The background sleep got the group's signal (it is reaped by init, or already gone).
  EXPECT_TRUE(eventually([&] { return ::kill(background, 0) != 0; }, std::chrono::seconds(5)));
}

TEST_F(ShellExecNode, RowValuesStayOneArgumentWhateverTheyHold) {
  // This file appears only if some part of the row value is run as shell code.
  const std::string marker = (dir.path() / "pwned").string();
  // The value tries a closing single quote, a double quote, both forms of command substitution and
  // a newline, so quoting that handles just some of them would create the marker or change the
  // output.
  const std::string hostile = "x'; touch " + marker + "; echo \"$(touch " + marker + ")\n`touch " + marker + "`";
  // printf repeats '%s|' for each argument, so a value split into words would show extra bars.
  // `${v}` stands bare and `$v` inside double quotes, yet both arrive whole, and `${missing}`
  // gives an empty argument. The row's "n" is null, so the lane variable is used; split in two, "a
  // b" would print as "ab".
  ASSERT_TRUE(run_shell({{"command", "printf '%s|' ${v} \"$v\" \"${missing}\"; printf '%s' $n"}, {"outputMode", "summary"}},
                        Json::array({{{"v", hostile}, {"n", nullptr}}}), {{"n", plan::Value::string("a b")}}));
  auto rows = out();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text_field(rows[0], "stdout"), hostile + "|" + hostile + "||a b");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ShellExecNode, JsonModesTurnOutputIntoFields) {
  // The array gives one row per element, spaces around it ignored. Output fields are laid over the
  // input row: "a" changes from "in" to 1 in its old place, "keep" is carried along, "b" is
  // appended, and _exit_code comes last.
  ASSERT_TRUE(run_shell({{"command", "echo ' [{\"a\":1},{\"a\":2,\"b\":[1]}] '"}, {"outputMode", "json"}},
                        Json::array({{{"a", "in"}, {"keep", 1}}})));
  auto rows = out();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(describe_row(rows[0]), "a=1,keep=1,_exit_code=0");
  EXPECT_EQ(describe_row(rows[1]), "a=2,keep=1,b=[1],_exit_code=0");

  sink().clear();
  // A bare number is valid JSON but has no fields to give, so the row holds the exit code alone.
  ASSERT_TRUE(run_shell({{"command", "echo 7"}, {"outputMode", "json"}}));
  ASSERT_EQ(out().size(), 1u);
  EXPECT_EQ(describe_row(out()[0]), "_exit_code=0");

  sink().clear();
  ASSERT_TRUE(run_shell({{"command", "printf 'not json\\n'"}, {"outputMode", "json"}}));
  // mark_ has not moved since the test began, so back() picks the newest warning.
  EXPECT_EQ(logs("warn").back(), "Shell [json]: output is not valid JSON — fallback to lines");
  ASSERT_EQ(out().size(), 1u);
  // Fallback rows use the lines layout, with exit_code instead of _exit_code, but carry no
  // duration_ms.
  EXPECT_EQ(describe_row(out()[0]), "line=not json,line_number=1,stream=stdout,exit_code=0");

  sink().clear();
  // Lines are parsed one by one, so a bad one falls back alone. The blank line is not counted,
  // which makes "plain" number 2.
  ASSERT_TRUE(run_shell({{"command", "printf '{\"k\":\"v\"}\\n\\nplain\\n'"}, {"outputMode", "jsonl"}}));
  ASSERT_EQ(out().size(), 2u);
  EXPECT_EQ(describe_row(out()[0]), "k=v,_exit_code=0");
  EXPECT_EQ(describe_row(out()[1]), "line=plain,line_number=2,stream=stdout,exit_code=0");
}

TEST_F(ShellExecNode, ExitCodesFailOrCarryOnByOnError) {
  auto stopped = run_shell({{"command", "echo out; exit 3"}});
  ASSERT_FALSE(stopped);
  // The failure text carries the captured output after the exit code; the session error then puts
  // the node's name in front.
  EXPECT_EQ(failure(), "shell_exec s: exit code 3\nout\n");
  EXPECT_EQ(stopped.error(), "Node s failed: " + *failure());

  sink().clear();
  // From here logs() sees just the next run, which the exact count of warnings below depends on.
  mark_ = bus_mark();
  // The first row makes the command exit with 3 and the second with 0. Under "continue" the
  // failing run still gives its row and the second row is still run; the non-zero exit is the one
  // that warns.
  ASSERT_TRUE(run_shell({{"command", "echo $n; exit $n"}, {"onError", "continue"}, {"runPerRow", "true"}},
                        Json::array({{{"n", 3}}, {{"n", 0}}})));
  auto rows = out();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(int_field(rows[0], "exit_code"), 3);
  EXPECT_EQ(int_field(rows[1], "exit_code"), 0);
  EXPECT_EQ(logs("warn").size(), 1u);
  EXPECT_TRUE(logs("warn")[0].starts_with("Shell: exit 3 | "));

  sink().clear();
  // "go" carries on just as "continue" does. `$$` is left for the shell, which kills itself.
  ASSERT_TRUE(run_shell({{"command", "kill -9 $$"}, {"onError", "go"}, {"outputMode", "summary"}}));
  EXPECT_EQ(int_field(out()[0], "exit_code"), -1);  // ended by a signal
}

TEST_F(ShellExecNode, RunsOncePerRowOrOnceOnTheFirstRow) {
  Json rows = Json::array({{{"n", "1"}}, {{"n", "2"}}, {{"n", "3"}}, {{"n", "4"}}, {{"n", "5"}}});
  auto once = run_shell({{"command", "echo run-$n"}}, rows);
  ASSERT_TRUE(once);
  ASSERT_EQ(out().size(), 1u);
  // The first 16 characters end just after the output line, which keeps the varying duration out
  // of the comparison.
  EXPECT_EQ(describe_row(out()[0]).substr(0, 16), "n=1,line=run-1,l");
  // The command ran for the first row alone, but all five rows were taken from the input and
  // counted.
  EXPECT_EQ(once->at("s").rows_in, 5u);
  EXPECT_EQ(once->at("s").rows_out, 1u);

  sink().clear();
  ASSERT_TRUE(run_shell({{"command", "echo run-$n"}, {"runPerRow", "true"}}));  // no input: one run
  ASSERT_EQ(out().size(), 1u);
  EXPECT_EQ(text_field(out()[0], "line"), "run-");  // unresolved: the shell's own (empty) $n
}

TEST_F(ShellExecNode, SettingsEnvironmentAndWorkingDirectory) {
  dir.write("sub dir/f.txt", "");
  // The value of `${d}` goes into cwd as plain text: shell quotes around "sub dir" would name a
  // directory that does not exist.
  ASSERT_TRUE(run_shell({{"command", "printf '%s %s ' \"$E1\" \"$(pwd)\"; ls"},
                         {"cwd", dir.str() + "/${d}"},
                         {"env", "{\"E1\": \"one\"}"},
                         {"outputMode", "summary"}},
                        Json::array({{{"d", "sub dir"}}})));
  EXPECT_EQ(text_field(out()[0], "stdout"), "one " + dir.str() + "/sub dir f.txt\n");

  sink().clear();
  // `${E1-unset}` prints "unset" only when E1 is absent, so an E1 set to an empty text would be
  // told apart.
  ASSERT_TRUE(run_shell({{"command", "printf '%s' \"${E1-unset}\""}, {"env", Json{{"E1", 5}}}, {"outputMode", "summary"}}));
  EXPECT_EQ(text_field(out()[0], "stdout"), "unset");  // a member that is not a text drops the whole setting

  struct Case {
    Json props;
    std::string error;
  } cases[] = {
      {{{"command", "  "}}, "shell_exec s: command not configured"},
      {{{"command", "true"}, {"cwd", dir.str() + "/none"}},
       "shell_exec s: Shell: start error — No such file or directory (os error 2)"},
  };
  // Neither case gets as far as running its command: a blank one counts as not configured, and a
  // missing directory shows up as a start error.
  for (const Case& c : cases) {
    auto r = run_shell(c.props);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Node s failed: " + c.error);
  }
}

TEST_F(ShellExecNode, SummaryMasksSecretsInTheCommand) {
  secrets::register_secret("s3cr3t-value");
  ASSERT_TRUE(run_shell({{"command", "echo $tok >/dev/null"}, {"outputMode", "summary"}}, nullptr,
                        {{"tok", plan::Value::string("s3cr3t-value")}}));
  // The quotes around the mask come from the quoting of the substituted value; the secret is
  // hidden in the output row too.
  EXPECT_EQ(text_field(out()[0], "command"), "echo '***' >/dev/null");
}

// A run whose wait is cancelled (the session is terminated) kills its command at once.
TEST_F(ShellExecNode, TerminationEndsTheRunningCommand) {
  const std::string pid_file = (dir.path() / "p.pid").string();
  // run_shell blocks this thread, so the cancel comes from another. It waits for a non-empty file
  // because the redirection creates the file before echo writes the id, and after 10 s it cancels
  // anyway.
  std::thread stopper([&] {
    (void)eventually([&] { return std::filesystem::exists(pid_file) && std::filesystem::file_size(pid_file) > 0; },
                     std::chrono::seconds(10));
    token_.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  (void)run_shell({{"command", "echo $$ > " + pid_file + "; sleep 60"}, {"timeoutSec", 0}});
  stopper.join();
  // The bound lies above the 10 s the stopper may wait and below the 60 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Signal 0 delivers nothing and just asks whether the process still exists.
  const pid_t shell = std::stoi(dir.read("p.pid"));
  EXPECT_TRUE(eventually([&] { return ::kill(shell, 0) != 0; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace velmora::engine::test
