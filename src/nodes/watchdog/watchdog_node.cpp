/*
 * Polls an endpoint in one of three loops, chosen by the watch mode, after the node's whole input
 * has been read into memory. The loops share one WatchdogRun that lives in run_watchdog's
 * coroutine frame and is passed by pointer, so it outlives the helpers awaited there. A turn
 * checks for termination and the time limit, probes, compares, perhaps emits, and then waits one
 * interval. A probe without an answer still counts as a check but leaves the matched state alone.
 * Each loop leaves its row count in rows_sent, from which run_watchdog fills the final stats.
 */
#include "nodes/watchdog/watchdog_node.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "connectors/http_client.h"
#include "engine/node_kit.h"
#include "runtime/race.h"
#include "runtime/timer.h"

namespace velmora::nodes::watchdog {
namespace {

using engine::NodeClock;

// Waits and time limits are capped far beyond any real run, so a huge setting cannot overflow
// the clock's arithmetic.
std::chrono::seconds capped_seconds(std::uint64_t seconds) {
  // On a clock that counts nanoseconds the cap is 10^18, which fits a signed 64-bit count (about
  // 9.2 * 10^18) with room left to add a clock reading.
  constexpr std::uint64_t kLongest = 1'000'000'000;  // about 31 years
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
}

// The state of one run of the body.
struct WatchdogRun {
  // Not owned: it points at the context in run_watchdog's frame and is valid until that body ends.
  const engine::NodeContext* ctx = nullptr;
  WatchdogSettings settings;
  // Only gate releases these rows; stream and edge never read them.
  std::vector<plan::Row> input_rows;
  // Taken before the input is read, so time spent waiting for input rows counts towards the time
  // limit and the elapsed time.
  NodeClock::time_point start;
  // Filled once a main output is known to exist. The send helpers dereference it without a check,
  // so no loop may start before that.
  std::optional<engine::RowBatchWriter> output;
  std::uint64_t rows_sent = 0;

  // A setting of 0 means no limit. Otherwise minutes become milliseconds: 5 gives 300000, and the
  // run is past its deadline from exactly that elapsed value on.
  bool past_deadline() const {
    std::uint64_t limit_ms = 0;
    // A limit too large to count in milliseconds is never reached.
    if (settings.global_ttl_min == 0 || __builtin_mul_overflow(settings.global_ttl_min, 60000, &limit_ms)) return false;
    return engine::elapsed_ms_since(start) >= limit_ms;
  }
  void log(std::string_view level, std::string message) const { engine::panel_log(*ctx, level, std::move(message)); }
  // The counter is the number of probes begun so far, unanswered ones included, whichever loop
  // calls this.
  FieldPairs result_fields(const WatchdogCheck& check, std::uint64_t counter) const {
    return build_watchdog_result_fields(check, counter, settings.probe.url, settings.probe.header_name);
  }
};

// The token is taken by value, so the coroutine frame keeps it for as long as the race waits on
// it.
asio::awaitable<void> watchdog_terminated(engine::TerminationToken termination) { co_await termination.cancelled(); }

// Waits one interval; false when the run was terminated first.
asio::awaitable<bool> wait_interval(WatchdogRun* run) {
  auto sleeping = runtime::sleep_for(capped_seconds(run->settings.interval_sec));
  auto terminated = watchdog_terminated(run->ctx->termination);
  auto racing = runtime::race(std::move(sleeping), std::move(terminated));
  auto first = co_await std::move(racing);
  // The sleep went into the race first, so index 0 means the interval passed and index 1 that
  // termination won.
  co_return first.index() == 0;
}

// Sends one row at once; false when the output is closed.
asio::awaitable<bool> send_now(WatchdogRun* run, plan::Row row) {
  if (!run->output->push(std::move(row))) co_return false;
  // Without this flush a detection could sit in the writer's batch through many intervals before
  // anyone saw it.
  co_return co_await run->output->flush();
}

// Every input row with the pairs set, in arrival order, or one row of the pairs alone when
// there was no input row; the rows sent. A closed output drops the rest.
asio::awaitable<std::uint64_t> emit_watchdog_rows(WatchdogRun* run, FieldPairs pairs) {
  engine::RowBatchWriter& out = *run->output;
  // The writer counts over its whole life, so the difference is what this call got through: 10
  // before and 25 after give 15.
  const std::uint64_t before = out.delivered();
  if (run->input_rows.empty()) {
    if (!out.push(build_row_from_pairs(pairs))) co_return 0;
  }
  for (plan::Row& row : run->input_rows) {
    // The pairs go on before the row is moved out; after the push the element must not be read
    // again.
    set_pairs_on_row(row, pairs);
    if (!out.push(std::move(row))) break;
    if (out.full() && !co_await out.flush()) break;
  }
  // The rows have been moved from, so the list is emptied. A second call would then take the path
  // without input rows; gate makes at most one call per run.
  run->input_rows.clear();
  // Sends the last, partly filled batch. Its result is not needed, because the return value is
  // taken from what was delivered.
  co_await out.flush();
  co_return out.delivered() - before;
}

std::string value_or(const std::optional<std::string>& value, std::string_view fallback) {
  return value ? *value : std::string(fallback);
}

// Holds the input rows until a probe matches. If none does, on_timeout decides: "proceed" releases
// the rows marked as unmatched, "error" fails the node when a limit is reached, and any other
// value ends the run with no rows sent.
asio::awaitable<Result<void>> run_gate(WatchdogRun* run) {
  const WatchdogSettings& s = run->settings;
  std::uint64_t attempts = 0;
  bool matched = false;
  for (;;) {
    // Tested before the limits, so a run that was stopped and is also out of time counts as
    // aborted and does not return an error.
    if (run->ctx->termination.is_cancelled()) {
      run->log("warn", "Watchdog [gate]: aborted");
      break;
    }
    std::string outcome;
    // Both limits are tested before the probe, the deadline first. With max_attempts 3 the fourth
    // turn finds attempts at 3 and stops, so exactly three probes were sent, and the third was
    // still followed by a full interval.
    if (run->past_deadline()) {
      outcome = fmt::format("Watchdog [gate]: global timeout ({} min) after {} attempts", s.global_ttl_min, attempts);
    } else if (s.max_attempts != 0 && attempts >= s.max_attempts) {
      outcome = fmt::format("Watchdog [gate]: attempt limit ({})", s.max_attempts);
    }
    if (!outcome.empty()) {
      if (s.on_timeout == "error") {
        // The outcome is the failure text as it stands, without the kind and node prefix.
        monitor::emit_node_failed(run->ctx->source, outcome);
        co_return make_error(std::move(outcome));
      }
      run->log("warn", std::move(outcome));
      break;
    }
    // Counted before the probe, so an attempt that gets no answer uses up the limit too.
    ++attempts;
    auto probing = probe_watchdog_url(s.probe, run->ctx);
    std::optional<WatchdogCheck> check = co_await std::move(probing);
    // Nothing is logged here for an empty result, since the probe has already written its own
    // warning.
    if (check) {
      run->log("info", fmt::format("Watchdog [gate]: attempt {} — HTTP {} | {}: {} | {}ms", attempts, check->status,
                                   s.probe.header_name, value_or(check->value_found, "(missing)"), check->elapsed_ms));
      if (check->matched) {
        run->log("ok", fmt::format("Watchdog [gate]: condition met after {} attempt(s)", attempts));
        auto emitting = emit_watchdog_rows(run, run->result_fields(*check, attempts));
        run->rows_sent = co_await std::move(emitting);
        matched = true;
        break;
      }
    }
    // Reached after a mismatch and after an unanswered probe alike. Termination during the wait
    // leaves the loop directly.
    auto waiting = wait_interval(run);
    if (!co_await std::move(waiting)) break;
  }
  // Termination arrives here as well as the limits, so with "proceed" the held rows are released
  // after an abort too, as far as the output still takes them.
  if (!matched && s.on_timeout == "proceed") {
    FieldPairs unmatched;
    unmatched.emplace_back("watchdog_matched", plan::Value::boolean(false));
    unmatched.emplace_back("watchdog_attempts", plan::Value::integer(static_cast<std::int64_t>(attempts)));
    auto emitting = emit_watchdog_rows(run, std::move(unmatched));
    run->rows_sent = co_await std::move(emitting);
  }
  co_return Result<void>{};
}

// Does not compare a check with the one before it: matches at checks 2, 3 and 5 give three rows
// carrying the counters 2, 3 and 5. Reaching the time limit is a normal end here, not a failure.
asio::awaitable<void> run_stream(WatchdogRun* run) {
  const WatchdogSettings& s = run->settings;
  std::uint64_t checks = 0;
  std::uint64_t detections = 0;
  while (!run->ctx->termination.is_cancelled() && !run->past_deadline()) {
    ++checks;
    auto probing = probe_watchdog_url(s.probe, run->ctx);
    std::optional<WatchdogCheck> check = co_await std::move(probing);
    if (check && check->matched) {
      auto sending = send_now(run, build_row_from_pairs(run->result_fields(*check, checks)));
      if (!co_await std::move(sending)) break;
      // Counted after the send succeeded, so a row refused by a closed output is not in the total.
      ++detections;
      run->log("info", fmt::format("Watchdog [stream]: emitted row #{} | {}: {}", detections, s.probe.header_name,
                                   value_or(check->value_found, "")));
    }
    auto waiting = wait_interval(run);
    if (!co_await std::move(waiting)) break;
  }
  run->log("ok", fmt::format("Watchdog [stream]: finished — {} positive detections in {} checks", detections, checks));
  run->rows_sent = detections;
}

asio::awaitable<void> run_edge(WatchdogRun* run) {
  const WatchdogSettings& s = run->settings;
  std::uint64_t checks = 0;
  std::uint64_t transitions = 0;
  // Stays unset until the first answered probe, whose state serves as the baseline for later
  // comparisons.
  std::optional<bool> previous;
  while (!run->ctx->termination.is_cancelled() && !run->past_deadline()) {
    ++checks;
    auto probing = probe_watchdog_url(s.probe, run->ctx);
    std::optional<WatchdogCheck> check = co_await std::move(probing);
    if (check) {
      const bool current = check->matched;
      if (!previous) run->log("info", fmt::format("Watchdog [edge]: initial state — matched {}", current));
      // The block below dereferences previous, so it relies on edge_transition giving no direction
      // while previous is unset.
      if (auto direction = edge_transition(previous, current)) {
        run->log("info", fmt::format("Watchdog [edge]: transition {} — {}: {} → {}", edge_direction_text(*direction),
                                     s.probe.header_name, *previous, current));
        // Each transition is logged, but the trigger decides whether it becomes a row. The
        // transitions counter therefore counts rows sent, not changes seen.
        if (edge_emits(s.edge_trigger, *direction)) {
          FieldPairs pairs = run->result_fields(*check, checks);
          pairs.emplace_back("watchdog_edge", plan::Value::string(std::string(edge_direction_text(*direction))));
          pairs.emplace_back("watchdog_prev", plan::Value::boolean(*previous));
          auto sending = send_now(run, build_row_from_pairs(pairs));
          if (!co_await std::move(sending)) break;
          ++transitions;
        }
      }
      // Updated also when the trigger held the row back, so the next comparison uses the last
      // answered state. An unanswered probe skips this: matched, no answer, matched is no
      // transition.
      previous = current;
    }
    auto waiting = wait_interval(run);
    if (!co_await std::move(waiting)) break;
  }
  run->log("ok", fmt::format("Watchdog [edge]: finished — {} transitions in {} checks", transitions, checks));
  run->rows_sent = transitions;
}

}  // namespace

// The probe settings are taken by value and stay in the coroutine frame across the suspension. The
// context is only borrowed and must outlive the call.
asio::awaitable<std::optional<WatchdogCheck>> probe_watchdog_url(WatchdogProbe probe, const engine::NodeContext* ctx) {
  const auto started = NodeClock::now();
  // A limit of 0 seconds leaves no time for an answer; the client would read 0 as no limit.
  if (probe.timeout_sec == 0) {
    engine::panel_log(*ctx, "warn", "Watchdog: check failed — Watchdog: timed out (timeoutSec 0)");
    co_return std::nullopt;
  }
  connectors::HttpClientOptions options;
  options.timeout = capped_seconds(probe.timeout_sec);
  connectors::HttpClient client(options);
  connectors::HttpRequest request;
  request.method = probe_sends_get(probe) ? "GET" : "HEAD";
  request.url = probe.url;
  // The check reads the status and one header: a large body is never waited for.
  request.head_only = true;
  if (auto credentials = watchdog_credentials(probe.auth_type, probe.auth_value))
    request.headers.push_back({std::move(credentials->first), std::move(credentials->second)});
  auto sending = client.send(std::move(request));
  Result<connectors::HttpResponse> response = co_await std::move(sending);
  if (!response) {
    engine::panel_log(*ctx, "warn", fmt::format("Watchdog: check failed — Watchdog: {}", response.error()));
    co_return std::nullopt;
  }
  WatchdogCheck check;
  check.status = response->status;
  check.elapsed_ms = engine::elapsed_ms_since(started);
  if (auto value = connectors::find_header(response->headers, probe.header_name))
    check.value_found = readable_header_value(*value);
  // Only the header takes part in the match; the status is stored for the report. value_found
  // stays empty when the response lacks the header.
  check.matched = watchdog_matches(probe, check.value_found);
  co_return check;
}

// The context and the ports are taken by value, so they live in this frame until the body ends and
// the pointers handed to the loops stay valid.
asio::awaitable<Result<monitor::NodeStats>> run_watchdog(engine::NodeContext ctx, engine::NodePorts ports) {
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("watchdog {}: {}", ctx.node_id(), spec.error()));
  WatchdogRun run;
  run.ctx = &ctx;
  run.settings = read_watchdog_settings(*spec);
  plan::report_unused_props(*spec, "watchdog", ctx.node_id());
  const WatchdogSettings& s = run.settings;
  if (s.probe.url.empty()) co_return engine::fail_node_published(ctx, "watchdog", "URL not configured");
  monitor::NodeStats stats;
  // With nobody to receive rows, no probe is sent and the node completes at once with zero counts.
  if (!ports.main_output) {
    monitor::emit_node_completed(ctx.source, stats);
    co_return stats;
  }
  run.output.emplace(*ports.main_output);

  run.start = NodeClock::now();
  if (ports.main_input) {
    engine::RowBatchReader input(*ports.main_input);
    // The input is read to its end before the first probe in every mode, so polling starts only
    // when the upstream side has finished.
    while (co_await input.next()) {
      for (plan::Row& row : input.rows()) run.input_rows.push_back(std::move(row));
    }
    // The count is read while the reader still exists; the input is then dropped before a polling
    // phase that may last long.
    stats.rows_in = input.taken();
    ports.main_input.reset();
  }
  run.log("info", fmt::format("Watchdog [{}] — {} {} | {} | every {}s", s.watch_mode, s.probe.method, s.probe.url,
                              s.probe.header_name, s.interval_sec));

  if (s.watch_mode == "gate") {
    auto gating = run_gate(&run);
    Result<void> gated = co_await std::move(gating);
    // run_gate has already published this failure, so the error is passed on as it is and no
    // completed event follows.
    if (!gated) co_return std::move(gated).take_error();
  } else if (s.watch_mode == "stream") {
    co_await run_stream(&run);
  } else if (s.watch_mode == "edge") {
    co_await run_edge(&run);
  } else {
    co_return engine::fail_node_published(ctx, "watchdog", fmt::format("unknown mode '{}'", s.watch_mode));
  }

  stats.rows_out = run.rows_sent;
  stats.elapsed_ms = engine::elapsed_ms_since(run.start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

engine::NodeKindDefinition kind_definition() {
  // Input is optional because gate can emit one row of result fields alone, and the other modes
  // build their rows from the probe.
  return {.kind = "watchdog", .shape = engine::PortShape::main_in_out, .requires_input = false, .body = run_watchdog};
}

}  // namespace velmora::nodes::watchdog
