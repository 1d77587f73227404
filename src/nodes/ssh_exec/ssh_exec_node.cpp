/*
 * Expands a command template for each base row, runs it over SSH and converts what it printed into
 * rows. run_ssh_exec reads the settings once, gets the base rows from collect_command_runs and
 * handles them strictly in order: run_command waits for the blocking task, then output_rows shapes
 * its result for the batch writer. An SshCommandHandle shared between the waiting coroutine and
 * the task lets a termination shut the connection. The onError setting decides whether a failed
 * run ends the node or the loop moves on to the next row.
 */
#include "nodes/ssh_exec/ssh_exec_node.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/secrets.h"
#include "base/text.h"
#include "connectors/command_template.h"
#include "connectors/ssh_command.h"
#include "engine/node_kit.h"
#include "nodes/shell_exec/command_runs.h"
#include "runtime/race.h"
#include "runtime/task_failure.h"

namespace velmora::nodes::ssh_exec {
namespace {

using connectors::SshCommandOutput;
using connectors::SshCommandRequest;
using engine::NodeClock;

constexpr std::string_view kKind = "ssh_exec";

struct SshExecSettings {
  std::string command;
  // "summary", "jsonl" and "json" are recognised; other text means one row per output line.
  std::string output_mode;
  std::uint64_t timeout_sec = 30;
  // Only "stop" ends the node on a failure; with other text the remaining rows are still run.
  std::string on_error;
  bool capture_stderr = true;
  bool run_per_row = false;
  SshCommandRequest connection;  // everything but the command
};

// Makes an empty setting equal to a missing one, so a password or passphrase that is present has
// text in it, also when it is registered as a secret.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A prop number given as text: decimal digits with an optional "+", within max.
std::uint64_t prop_number(const plan::NodeSpec& spec, std::string_view name, std::string_view fallback_text,
                          std::uint64_t fallback, std::uint64_t max) {
  std::string text = plan::read_prop_text(spec, name, fallback_text);
  std::string_view digits = text;
  // One leading "+" is accepted: "+22" gives 22, while "++22", "-1" and "22 " give the fallback.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  auto n = numbers::parse_u64(digits);
  // A number that is too large is replaced by the fallback, not clipped: port "70000" with max
  // 65535 and fallback 22 gives 22.
  if (!n || *n > max) return fallback;
  return *n;
}

// Looks in the resource object only, and read_settings calls it only after checking that there is
// one. A missing name gives nullopt, which leaves the default to the caller.
std::optional<std::uint64_t> resource_number(const plan::NodeSpec& spec, std::string_view name) {
  auto it = spec.resource().find(name);
  if (it == spec.resource().end()) return std::nullopt;
  return plan::json_as_unsigned(*it);
}

SshExecSettings read_settings(const plan::NodeSpec& spec) {
  SshExecSettings s;
  s.command = plan::read_prop_text(spec, "command", "");
  s.output_mode = plan::read_prop_text(spec, "outputMode", "lines");
  // A value that cannot be read as unsigned gives 30, but an explicit 0 is kept and means no
  // limit.
  if (const json::Json* t = plan::get_prop(spec, "timeoutSec")) s.timeout_sec = plan::json_as_unsigned(*t).value_or(30);
  s.on_error = plan::read_prop_text(spec, "onError", "stop");
  s.capture_stderr = plan::read_prop_text(spec, "captureStderr", "true") == "true";
  s.run_per_row = plan::read_prop_text(spec, "runPerRow", "false") == "true";
  SshCommandRequest& c = s.connection;
  // A resource object replaces the node's own connection properties as a whole. Fields it lacks
  // take the defaults here; they are not looked up in the properties.
  if (spec.resource().is_object()) {
    c.host = plan::read_resource_text(spec, "host", "");
    c.port = static_cast<std::uint16_t>(resource_number(spec, "port").value_or(22) & 0xFFFF);
    c.user = plan::read_resource_text(spec, "user", "");
    c.auth_type = plan::read_resource_text(spec, "authType", "password");
    c.password = non_empty(plan::read_resource_text(spec, "password", ""));
    c.key_path = non_empty(plan::read_resource_text(spec, "keyPath", ""));
    c.key_passphrase = non_empty(plan::read_resource_text(spec, "keyPassphrase", ""));
    c.known_hosts_check = plan::read_resource_text(spec, "knownHostsCheck", "false") == "true";
    c.connect_timeout = resource_number(spec, "connectTimeout").value_or(10);
  } else {
    c.host = plan::read_prop_text(spec, "host", "");
    // The limit of 65535 keeps the cast to 16 bits from losing anything.
    c.port = static_cast<std::uint16_t>(prop_number(spec, "port", "22", 22, 65535));
    c.user = plan::read_prop_text(spec, "user", "");
    c.auth_type = plan::read_prop_text(spec, "authType", "password");
    c.password = non_empty(plan::read_prop_text(spec, "password", ""));
    c.key_path = non_empty(plan::read_prop_text(spec, "keyPath", ""));
    c.key_passphrase = non_empty(plan::read_prop_text(spec, "keyPassphrase", ""));
    c.known_hosts_check = plan::read_prop_text(spec, "knownHostsCheck", "false") == "true";
    c.connect_timeout = prop_number(spec, "connectTimeout", "10", 10, UINT64_MAX);
  }
  // Secrets are masked in every message whether or not they came through a reference.
  if (c.password) secrets::register_secret(*c.password);
  if (c.key_passphrase) secrets::register_secret(*c.key_passphrase);
  // With 0 the request keeps its default timeout. Larger values are capped at the 32-bit maximum:
  // 4000000000 becomes 2147483647 seconds.
  if (s.timeout_sec > 0)
    c.timeout = std::chrono::seconds(
        static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(s.timeout_sec, std::numeric_limits<std::int32_t>::max())));
  return s;
}

Error fail_ssh_exec(const engine::NodeContext& ctx, std::string_view message) {
  return engine::fail_node_published(ctx, "ssh_exec", message);
}

using engine::panel_log;

plan::Row build_ssh_result_row(const plan::Row& base, const SshCommandRequest& request, const SshCommandOutput& out) {
  // Starts from a copy of the base row, so the input's fields travel with each result and the base
  // can serve several rows.
  plan::Row row = base;
  plan::put_row_field(row, "ssh_host", plan::Value::string(request.host));
  plan::put_row_field(row, "ssh_user", plan::Value::string(request.user));
  // The expanded command can contain row values and variables, so registered secrets are masked
  // before it becomes row data.
  plan::put_row_field(row, "ssh_command", plan::Value::string(secrets::mask_secrets(request.command)));
  plan::put_row_field(row, "ssh_exit_code", plan::Value::integer(out.exit_code));
  plan::put_row_field(row, "ssh_duration_ms", plan::Value::integer(static_cast<std::int64_t>(out.duration_ms)));
  return row;
}

std::vector<plan::Row> output_rows(const SshExecSettings& s, const plan::Row& base, const SshCommandRequest& request,
                                   const SshCommandOutput& out) {
  std::vector<plan::Row> rows;
  // These are views into out.stdout_text, so out must outlive them; the rows store their own
  // copies.
  const std::vector<std::string_view> out_lines = connectors::split_output_lines(out.stdout_text);
  // Numbering starts at 1 for each stream, so a line is identified by stream and line_number
  // together.
  auto line_rows = [&](const std::vector<std::string_view>& lines, std::string_view stream) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      plan::Row row = build_ssh_result_row(base, request, out);
      plan::put_row_field(row, "line", plan::Value::string(std::string(lines[i])));
      plan::put_row_field(row, "line_number", plan::Value::integer(static_cast<std::int64_t>(i + 1)));
      plan::put_row_field(row, "stream", plan::Value::string(std::string(stream)));
      rows.push_back(std::move(row));
    }
  };
  auto json_row = [&](const json::Json& value) {
    plan::Row row = build_ssh_result_row(base, request, out);
    connectors::add_json_object_fields(row, value);
    rows.push_back(std::move(row));
  };
  // One row per run, even when the command printed nothing; stderr is included whatever
  // captureStderr says.
  if (s.output_mode == "summary") {
    plan::Row row = build_ssh_result_row(base, request, out);
    const std::size_t err_lines = connectors::split_output_lines(out.stderr_text).size();
    plan::put_row_field(row, "stdout", plan::Value::string(out.stdout_text));
    plan::put_row_field(row, "stderr", plan::Value::string(out.stderr_text));
    plan::put_row_field(row, "stdout_lines", plan::Value::integer(static_cast<std::int64_t>(out_lines.size())));
    plan::put_row_field(row, "stderr_lines", plan::Value::integer(static_cast<std::int64_t>(err_lines)));
    plan::put_row_field(row, "ok", plan::Value::boolean(out.exit_code == 0));
    rows.push_back(std::move(row));
  } else if (s.output_mode == "jsonl") {
    // A line that is not JSON is kept as a plain line row. Its number counts all stdout lines: if
    // only the second of three fails to parse, it gets line_number 2.
    for (std::size_t i = 0; i < out_lines.size(); ++i) {
      if (auto doc = json::parse(out_lines[i])) {
        json_row(*doc);
      } else {
        plan::Row row = build_ssh_result_row(base, request, out);
        plan::put_row_field(row, "line", plan::Value::string(std::string(out_lines[i])));
        plan::put_row_field(row, "line_number", plan::Value::integer(static_cast<std::int64_t>(i + 1)));
        rows.push_back(std::move(row));
      }
    }
  } else if (s.output_mode == "json") {
    // The whole of stdout must be one document. [{"a":1},{"a":2}] gives two rows, a single object
    // gives one, and an empty array gives none. Text that does not parse falls back to line rows,
    // so the output is not lost.
    auto doc = json::parse(text::trim(out.stdout_text));
    if (!doc) line_rows(out_lines, "stdout");
    else if (doc->is_array())
      for (const json::Json& element : *doc) json_row(element);
    else json_row(*doc);
  } else {
    // All stdout rows come before the stderr rows; the order in which the command interleaved the
    // two is not kept.
    line_rows(out_lines, "stdout");
    if (s.capture_stderr) line_rows(connectors::split_output_lines(out.stderr_text), "stderr");
  }
  return rows;
}

// Shuts the run's connection as soon as the run is terminated, so that the task's wait ends too.
asio::awaitable<void> cancel_on_termination(engine::TerminationToken termination,
                                            std::shared_ptr<connectors::SshCommandHandle> handle) {
  co_await termination.cancelled();
  handle->cancel();
}

// The command task on the blocking pool; none when the run was terminated first. A wait that
// does not see the task end shuts its connection on the way out.
asio::awaitable<std::optional<Result<SshCommandOutput>>> run_command(SshCommandRequest request,
                                                                     engine::TerminationToken termination) {
  // Shared ownership, because the job may still be using the handle after this coroutine has
  // stopped waiting.
  auto handle = std::make_shared<connectors::SshCommandHandle>();
  // Cancels the handle when the coroutine is left or destroyed before the task's end was seen.
  // After a termination cancel_on_termination has already called cancel, so one handle can receive
  // it twice.
  struct CancelOnUnwind {
    std::shared_ptr<connectors::SshCommandHandle> h;
    bool done = false;
    ~CancelOnUnwind() {
      if (!done) h->cancel();
    }
  } guard{handle};
  // The request is moved out when the job runs, so the job can be called only once.
  auto job = [request = std::move(request), handle]() mutable {
    return connectors::run_ssh_command_task(std::move(request), handle);
  };
  try {
    auto running = runtime::run_blocking(std::move(job));
    auto terminated = cancel_on_termination(std::move(termination), handle);
    auto racing = runtime::race(std::move(running), std::move(terminated));
    auto first = co_await std::move(racing);
    // An empty optional means terminated, which the caller must tell apart from a failed command;
    // done stays false here, so the guard cancels as well.
    if (first.index() == 1) co_return std::nullopt;
    guard.done = true;
    co_return std::move(std::get<0>(first));
  } catch (const runtime::TaskPanic& panic) {
    // The exception shows that the task is over, so there is nothing left to cancel. It becomes an
    // ordinary error, and onError applies to it like to a failed connection.
    guard.done = true;
    co_return Result<SshCommandOutput>(make_error(fmt::format("SSH: thread error — {}", panic.what())));
  }
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_ssh_exec(engine::NodeContext ctx, engine::NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("ssh_exec {}: {}", ctx.node_id(), spec.error()));
  const SshExecSettings s = read_settings(*spec);
  const auto start = NodeClock::now();
  plan::report_unused_props(*spec, kKind, ctx.node_id());
  // These checks come before the input is collected, so a node without a command, host or user
  // fails without waiting for upstream.
  if (s.command.empty()) co_return fail_ssh_exec(ctx, "command not configured");
  if (s.connection.host.empty()) co_return fail_ssh_exec(ctx, "host not configured");
  if (s.connection.user.empty()) co_return fail_ssh_exec(ctx, "user not configured");
  const connectors::TemplateVariables variables = connectors::template_variables(ctx.variables);

  auto collecting =
      shell_exec::collect_command_runs(ports.main_input ? &*ports.main_input : nullptr, s.run_per_row);
  const shell_exec::CommandRuns runs = co_await std::move(collecting);
  monitor::NodeStats stats;
  stats.rows_in = runs.rows_in;

  // Without an output port the commands still run for their effects; only the rows are left out.
  std::optional<engine::RowBatchWriter> output;
  if (ports.main_output) output.emplace(*ports.main_output);
  for (const plan::Row& base : runs.rows) {
    if (ctx.termination.is_cancelled()) break;
    // Each run gets a fresh copy, so the command expanded for one row does not carry over to the
    // next.
    SshCommandRequest request = s.connection;
    request.command = connectors::expand_command_template(s.command, base, variables);
    panel_log(ctx, "info",
              fmt::format("SSH [{}@{}:{}]: {}", request.user, request.host, request.port, request.command));
    // Sends the rows of earlier runs now, so they do not wait for a command that may take long.
    if (output) co_await output->flush();
    auto running = run_command(request, ctx.termination);
    std::optional<Result<SshCommandOutput>> finished = co_await std::move(running);
    // A termination leaves the loop and completes the node with what was done; it is not reported
    // as a failure.
    if (!finished) break;
    Result<SshCommandOutput>& result = *finished;
    if (!result) {
      panel_log(ctx, "error", fmt::format("SSH: connection failed — {}", result.error()));
      if (s.on_error == "stop") co_return fail_ssh_exec(ctx, result.error());
      // A run that failed without an exit code produces no row.
      continue;
    }
    const SshCommandOutput& out = *result;
    panel_log(ctx, out.exit_code == 0 ? "ok" : "warn",
              fmt::format("SSH: exit {} | {}ms | {}", out.exit_code, out.duration_ms, request.host));
    // Under "stop" the failing run's output goes into the error text, stderr first and stdout if
    // stderr is empty, and not into rows. Otherwise its rows are sent, with the code in
    // ssh_exit_code.
    if (out.exit_code != 0 && s.on_error == "stop")
      co_return fail_ssh_exec(ctx, fmt::format("exit code {} on {}\n{}", out.exit_code, request.host,
                                               out.stderr_text.empty() ? out.stdout_text : out.stderr_text));
    // A closed output skips only the sending; the commands for the remaining rows are still run.
    if (!output || !output->open()) continue;
    auto sending = shell_exec::send_run_rows(&*output, output_rows(s, base, request, out));
    co_await std::move(sending);
  }
  auto completing = shell_exec::complete_command_node(ctx, output, stats, start);
  co_return co_await std::move(completing);
}

// No input is required; the body then passes a null input to collect_command_runs.
engine::NodeKindDefinition kind_definition() {
  return {.kind = "ssh_exec", .shape = engine::PortShape::main_in_out, .requires_input = false, .body = run_ssh_exec};
}

}  // namespace velmora::nodes::ssh_exec
