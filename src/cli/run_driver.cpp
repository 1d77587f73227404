/*
 * Drives one run from plan text to exit code. The calling thread prints the header, starts the
 * engine and then stays in the monitor pusher, while the engine and the termination watcher run as
 * tasks on the runtime. The two sides meet at the event bus, where the run's final event releases
 * the pusher and decides the code.
 */
#include "cli/run_driver.h"

#include <chrono>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "engine/active_runs.h"
#include "engine/engine_run.h"
#include "runtime/blocking_pool.h"
#include "runtime/task.h"
#include "engine/termination_watch.h"
#include "monitor/event_bus.h"
#include "monitor/monitor_client.h"
#include "monitor/monitor_pusher.h"
#include "monitor/run_journal.h"
#include "base/wall_clock.h"
#include "plan/plan_reader.h"

namespace velmora::cli {

// Awaiting a separately spawned task turns a panic or cancellation of the engine into a result
// that can be examined here. The id is taken by value because this coroutine outlives the plan
// that start_run read it from.
asio::awaitable<void> run_to_final_event(std::string run_id, asio::awaitable<void> engine) {
  const auto start = std::chrono::steady_clock::now();
  runtime::JoinHandle<void> engine_task = runtime::spawn(std::move(engine));
  runtime::TaskResult<void> ended = co_await engine_task.join();
  // After a normal end the engine has published its own final event; another one here would end
  // the run twice.
  if (ended.ok()) co_return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::string failure = ended.is_panic() ? ended.description() : std::string("the engine task was cancelled");
  diag::stderr_line(fmt::format("[engine] the run ended without a final event: {}", failure));
  engine::ActiveRuns::global().remove(run_id);
  monitor::publish_event(monitor::RunFailed{run_id, fmt::format("engine task failed: {}", failure),
                          static_cast<std::uint64_t>(ms.count())});
  // Closing waits for queued journal lines, so it goes to the blocking pool instead of holding up
  // a worker. It comes after RunFailed is published.
  auto closing = runtime::run_blocking([] { monitor::close_run_journal(); });
  co_await std::move(closing);
}

namespace {

monitor::RunStartedEnrichment enrichment_of(const RunRequest& request) {
  monitor::RunStartedEnrichment e;
  e.plan_name = request.plan_name;
  e.studio_id = request.studio_id;
  e.studio_label = request.studio_label;
  e.plan_hash = request.plan_hash;
  e.plan_version = request.plan_version;
  e.runner_host = request.runner_host;
  e.log_level = request.log_level;
  e.artifact_id = request.artifact_id;
  return e;
}

}  // namespace

Result<void> start_run(runtime::Runtime& runtime, std::string_view plan_text) {
  Result<plan::Plan> read = plan::parse_plan(plan_text);
  if (!read) return make_error(fmt::format("Invalid plan: {}", read.error()));
  plan::Plan& plan = read.value();

  // The order matters: the journal is open and the token registered before RunStarted goes out,
  // and the engine is spawned last, so none of its events can precede RunStarted. The lane count
  // is also read before the lanes are moved away.
  monitor::open_run_journal(plan.run_id);
  engine::TerminationToken token;
  engine::ActiveRuns::global().insert(plan.run_id, token);
  monitor::publish_event(monitor::RunStarted{plan.run_id, static_cast<std::uint32_t>(plan.lanes.size()), wall_clock::unix_time_ms()});
  asio::awaitable<void> engine =
      engine::run_engine(plan.run_id, std::move(plan.lanes), std::move(plan.bridges), std::move(token));
  runtime::spawn_on(runtime.executor(), run_to_final_event(plan.run_id, std::move(engine)));
  return {};
}

int run_artifact(runtime::Runtime& runtime, RunRequest request) {
  std::optional<std::string> token = monitor::read_monitor_token();
  // Owned here until the function returns; the batch and the pusher borrow the raw pointer, which
  // is null when no monitor URL was given.
  std::unique_ptr<monitor::MonitorClient> client;
  if (request.monitor_url) client = monitor::open_monitor_client(*request.monitor_url, token.has_value());

  diag::stdout_line(request.header_text);
  monitor::push_monitor_batch(request.header_text + "\n", client.get(), request.monitor_url, token);

  // Must return before the pusher starts: with no engine running, no final event would ever
  // release it.
  if (Result<void> started = start_run(runtime, request.plan_text); !started) {
    diag::stderr_line(fmt::format("run start failed: {}", started.error()));
    return 1;
  }
  runtime::spawn_on(runtime.executor(), engine::watch_termination(request.run_id));

  monitor::PusherSettings settings;
  settings.client = client.get();
  settings.url = request.monitor_url;
  settings.token = token;
  settings.level = request.log_level;
  settings.enrichment = enrichment_of(request);
  return monitor::run_monitor_pusher(monitor::event_bus(), std::move(settings));
}

int block_on_main(runtime::Runtime& runtime, RunRequest request) {
  int code = run_artifact(runtime, std::move(request));
  // The engine closes the journal right after its final event, which the pusher has just
  // seen; waiting for that close here means the process never ends with the journal's last
  // lines still queued.
  monitor::close_run_journal();
  return code;
}

}  // namespace velmora::cli
