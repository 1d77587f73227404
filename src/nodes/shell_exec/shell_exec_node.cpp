/*
 * Runs a templated command line and turns its output into rows. The body reads the settings,
 * drains the input, then takes the base rows one after another: it expands the command, awaits the
 * process, fills a CompletedRun, lets output_rows shape it by mode and sends the result. Runs do
 * not overlap, and a cancel between or during runs leaves the loop for the normal completion step.
 * The on_error setting decides whether a failed run ends the node or is followed by the next.
 */
#include "nodes/shell_exec/shell_exec_node.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/secrets.h"
#include "base/text.h"
#include "connectors/command_template.h"
#include "connectors/shell_command.h"
#include "engine/node_kit.h"
#include "nodes/shell_exec/command_runs.h"

namespace velmora::nodes::shell_exec {
namespace {

using connectors::ShellProcessOutcome;
using engine::NodeClock;

constexpr std::string_view kKind = "shell_exec";
constexpr std::uint64_t kDefaultTimeoutSec = 30;

struct ShellExecSettings {
  std::string command;
  std::string cwd;
  std::string output_mode;
  // 0 puts no time limit on the request; a value that cannot be read as unsigned gives 30.
  std::uint64_t timeout_sec = kDefaultTimeoutSec;
  // Only the text "stop" ends the node on a failed run; with anything else the loop goes on.
  std::string on_error;
  // Governs the stderr log lines and the stderr rows of the lines mode; the summary row carries
  // stderr either way.
  bool capture_stderr = true;
  bool run_per_row = false;
  connectors::EnvironmentList env;
};

// An object of texts, or a text holding one; anything else sets no variable.
connectors::EnvironmentList read_env_setting(const json::Json* setting) {
  if (setting == nullptr) return {};
  json::Json parsed;
  // Points at the setting itself or at `parsed`, which is declared out here so that it outlives
  // the branch that fills it.
  const json::Json* object = setting;
  if (setting->is_string()) {
    auto doc = json::parse(text::trim(setting->get_ref<const std::string&>()));
    if (!doc) return {};
    parsed = std::move(*doc);
    object = &parsed;
  }
  if (!object->is_object()) return {};
  connectors::EnvironmentList env;
  for (const auto& [name, value] : object->items()) {
    // One value that is not a text discards the whole list: {"A":"1","B":2} sets neither A nor B.
    if (!value.is_string()) return {};
    env.emplace_back(name, value.get<std::string>());
  }
  return env;
}

ShellExecSettings read_settings(const plan::NodeSpec& spec) {
  ShellExecSettings s;
  s.command = plan::read_prop_text(spec, "command", "");
  s.cwd = plan::read_prop_text(spec, "cwd", "");
  s.output_mode = plan::read_prop_text(spec, "outputMode", "lines");
  if (const json::Json* t = plan::get_prop(spec, "timeoutSec"))
    s.timeout_sec = plan::json_as_unsigned(*t).value_or(kDefaultTimeoutSec);
  s.on_error = plan::read_prop_text(spec, "onError", "stop");
  s.capture_stderr = plan::read_prop_text(spec, "captureStderr", "true") == "true";
  s.run_per_row = plan::read_prop_text(spec, "runPerRow", "false") == "true";
  s.env = read_env_setting(plan::get_prop(spec, "env"));
  return s;
}

Error fail_node(const engine::NodeContext& ctx, std::string_view message) {
  return engine::fail_node_published(ctx, "shell_exec", message);
}

using engine::panel_log;

std::vector<std::string_view> non_empty_lines(std::string_view text) {
  std::vector<std::string_view> lines = connectors::split_output_lines(text);
  std::erase_if(lines, [](std::string_view l) { return l.empty(); });
  return lines;
}

// The line views point into the two texts of the same object: fill the texts first, and do not
// change, copy or move the object while the views are in use.
struct CompletedRun {
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
  std::vector<std::string_view> stdout_lines;
  std::vector<std::string_view> stderr_lines;
  std::int64_t exit_code = 0;
  std::int64_t duration_ms = 0;
};

plan::Row line_row(const plan::Row& base, std::string_view line, std::size_t number, std::string_view stream,
                   const CompletedRun& run, bool with_duration) {
  plan::Row row = base;
  plan::put_row_field(row, "line", plan::Value::string(std::string(line)));
  plan::put_row_field(row, "line_number", plan::Value::integer(static_cast<std::int64_t>(number)));
  plan::put_row_field(row, "stream", plan::Value::string(std::string(stream)));
  plan::put_row_field(row, "exit_code", plan::Value::integer(run.exit_code));
  if (with_duration) plan::put_row_field(row, "duration_ms", plan::Value::integer(run.duration_ms));
  return row;
}

// The exit code is put on last and as _exit_code, not under the exit_code name that line rows use.
plan::Row json_row(const plan::Row& base, const json::Json& value, const CompletedRun& run) {
  plan::Row row = connectors::row_from_json_object(base, value);
  plan::put_row_field(row, "_exit_code", plan::Value::integer(run.exit_code));
  return row;
}

// The rows of one completed run in the node's output mode.
std::vector<plan::Row> output_rows(const engine::NodeContext& ctx, const ShellExecSettings& s, const plan::Row& base,
                                   const CompletedRun& run) {
  std::vector<plan::Row> rows;
  auto stdout_line_rows = [&](bool with_duration) {
    for (std::size_t i = 0; i < run.stdout_lines.size(); ++i)
      rows.push_back(line_row(base, run.stdout_lines[i], i + 1, "stdout", run, with_duration));
  };
  // One row per run even when the command printed nothing; the texts keep the empty lines that the
  // two line counts leave out.
  if (s.output_mode == "summary") {
    plan::Row row = base;
    // The expanded command may carry a secret lane variable: the row gets it masked, as logs do.
    plan::put_row_field(row, "command", plan::Value::string(secrets::mask_secrets(run.command)));
    plan::put_row_field(row, "exit_code", plan::Value::integer(run.exit_code));
    plan::put_row_field(row, "stdout", plan::Value::string(run.stdout_text));
    plan::put_row_field(row, "stderr", plan::Value::string(run.stderr_text));
    plan::put_row_field(row, "stdout_lines", plan::Value::integer(static_cast<std::int64_t>(run.stdout_lines.size())));
    plan::put_row_field(row, "stderr_lines", plan::Value::integer(static_cast<std::int64_t>(run.stderr_lines.size())));
    plan::put_row_field(row, "duration_ms", plan::Value::integer(run.duration_ms));
    plan::put_row_field(row, "ok", plan::Value::boolean(run.exit_code == 0));
    rows.push_back(std::move(row));
  } else if (s.output_mode == "json") {
    // The whole stdout must be one document. Empty stdout is not JSON either, so it logs the
    // warning and gives zero line rows.
    auto doc = json::parse(text::trim(run.stdout_text));
    if (!doc) {
      panel_log(ctx, "warn", "Shell [json]: output is not valid JSON — fallback to lines");
      stdout_line_rows(false);
    } else if (doc->is_array()) {
      // One row per element: [{"a":1},{"a":2}] gives two rows and [] gives none.
      for (const json::Json& element : *doc) rows.push_back(json_row(base, element, run));
    } else {
      rows.push_back(json_row(base, *doc, run));
    }
  } else if (s.output_mode == "jsonl") {
    // Each line is judged alone: if the second of three is broken, the first and third become JSON
    // rows and the second a line row with line_number 2.
    for (std::size_t i = 0; i < run.stdout_lines.size(); ++i) {
      auto doc = json::parse(run.stdout_lines[i]);
      if (doc) rows.push_back(json_row(base, *doc, run));
      else rows.push_back(line_row(base, run.stdout_lines[i], i + 1, "stdout", run, false));
    }
  } else {
    // "lines" and every unknown mode end here. The stdout rows come before the stderr rows, whose
    // numbers start again at 1 and which carry no duration_ms.
    stdout_line_rows(true);
    if (s.capture_stderr)
      for (std::size_t i = 0; i < run.stderr_lines.size(); ++i)
        rows.push_back(line_row(base, run.stderr_lines[i], i + 1, "stderr", run, false));
  }
  return rows;
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_shell_exec(engine::NodeContext ctx, engine::NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("shell_exec {}: {}", ctx.node_id(), spec.error()));
  const ShellExecSettings s = read_settings(*spec);
  plan::report_unused_props(*spec, kKind, ctx.node_id());
  // Taken before the input is read, so the node's elapsed time includes waiting for upstream.
  const auto start = NodeClock::now();
  if (s.command.empty()) co_return fail_node(ctx, "command not configured");
  const connectors::TemplateVariables variables = connectors::template_variables(ctx.variables);

  auto collecting = collect_command_runs(ports.main_input ? &*ports.main_input : nullptr, s.run_per_row);
  const CommandRuns runs = co_await std::move(collecting);
  monitor::NodeStats stats;
  stats.rows_in = runs.rows_in;

  std::optional<engine::RowBatchWriter> output;
  if (ports.main_output) output.emplace(*ports.main_output);
  for (const plan::Row& base : runs.rows) {
    if (ctx.termination.is_cancelled()) break;
    connectors::ShellProcessRequest request;
    request.command = connectors::expand_command_template(s.command, base, variables);
    // The directory is not parsed by the shell, so quotes added around a value would become part
    // of the path.
    if (!s.cwd.empty())
      request.cwd = connectors::expand_command_template(s.cwd, base, variables, connectors::TemplateQuoting::none);
    request.extra_env = s.env;
    if (s.timeout_sec > 0)
      request.timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
          std::min<std::uint64_t>(s.timeout_sec, std::numeric_limits<std::int32_t>::max())));
    panel_log(ctx, "info", fmt::format("Shell: running — {}", request.command));
    CompletedRun run;
    // Copied now because the request is moved into the process call below.
    run.command = request.command;
    // Hands on the rows of earlier runs before a command that may take long; run_start comes after
    // it, so a slow downstream does not count in duration_ms.
    if (output) co_await output->flush();
    const auto run_start = NodeClock::now();
    auto running = connectors::await_shell_process_until(std::move(request), ctx.termination.cancelled());
    std::optional<ShellProcessOutcome> finished = co_await std::move(running);
    // No outcome means the wait was cancelled: this run gives no rows, and the node still
    // completes with what it has sent.
    if (!finished) break;
    ShellProcessOutcome& outcome = *finished;
    std::optional<std::string> failure;
    if (!outcome.started) failure = fmt::format("Shell: start error — {}", outcome.start_error);
    else if (outcome.timed_out) failure = fmt::format("Shell: timeout after {}s", s.timeout_sec);
    if (failure) {
      panel_log(ctx, "error", fmt::format("Shell: invocation failed — {}", *failure));
      if (s.on_error == "stop") co_return fail_node(ctx, *failure);
      continue;
    }
    run.duration_ms = static_cast<std::int64_t>(engine::elapsed_ms_since(run_start));
    // As -1 is not 0, a run ended by a signal counts as failed below and gets ok = false in the
    // summary row.
    run.exit_code = outcome.signal != 0 ? -1 : outcome.exit_code;
    run.stdout_text = text::lossy_utf8(outcome.stdout_bytes);
    run.stderr_text = text::lossy_utf8(outcome.stderr_bytes);
    run.stdout_lines = non_empty_lines(run.stdout_text);
    run.stderr_lines = non_empty_lines(run.stderr_text);
    panel_log(ctx, run.exit_code == 0 ? "ok" : "warn",
              fmt::format("Shell: exit {} | {}ms | stdout: {} rows", run.exit_code, run.duration_ms,
                          run.stdout_lines.size()));
    if (s.capture_stderr)
      for (std::string_view line : run.stderr_lines) panel_log(ctx, "warn", fmt::format("Shell stderr: {}", line));
    // Decided before the rows are built, so a failing run's output goes only into the error text.
    // Without "stop", a non-zero exit still gives its rows.
    if (run.exit_code != 0 && s.on_error == "stop")
      co_return fail_node(ctx, fmt::format("exit code {}\n{}", run.exit_code,
                                           run.stderr_text.empty() ? run.stdout_text : run.stderr_text));
    if (!output) continue;
    auto sending = send_run_rows(&*output, output_rows(ctx, s, base, run));
    co_await std::move(sending);
  }
  auto completing = complete_command_node(ctx, output, stats, start);
  co_return co_await std::move(completing);
}

engine::NodeKindDefinition kind_definition() {
  // With no input connected, the node runs its command once on an empty row.
  return {.kind = "shell_exec", .shape = engine::PortShape::main_in_out, .requires_input = false, .body = run_shell_exec};
}

}  // namespace velmora::nodes::shell_exec
