/*
 * Drives one run from start to final event. It starts the memory sampler, links the lanes'
 * bridges, spawns a task per lane and gathers their results into node statistics or error texts.
 * When the lanes have ended it takes the run off the active list, stops the sampler and the kinds'
 * watchers, drops the counters, publishes the outcome and closes the journal, in that order. One
 * failed lane makes the whole run fail, but does not stop the others from here.
 */
#include "engine/engine_run.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/thread_name.h"
#include "engine/bridge_links.h"
#include "engine/active_runs.h"
#include "engine/counter_registry.h"
#include "engine/lane_task.h"
#include "engine/node_kind.h"
#include "runtime/blocking_pool.h"
#include "runtime/join_set.h"
#include "runtime/runtime.h"
#include "monitor/event_bus.h"
#include "monitor/run_journal.h"
#include "monitor/memory_sampler.h"

namespace velmora::engine {
namespace {

std::thread start_named_thread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    threads::set_current_thread_name("tq-mem-sampler");
    // An exception that left the thread's function would call std::terminate and end the process.
    try {
      body();
    } catch (...) {
      // A failing sampler costs the memory samples, never the run.
    }
  });
}

// Waits until the journal writer has written the run's last event and closed the file.
asio::awaitable<void> await_journal_closed() {
  auto closing = runtime::run_blocking([] { monitor::close_run_journal(); });
  co_await std::move(closing);
}

// The steady clock keeps the figure right when the system time is changed; fractions are cut, so
// 1999.9 ms gives 1999.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<std::uint64_t>(ms.count());
}

}  // namespace

// Two errors "a" and "b" give "2 lanes failed — a  |  b". The empty case does not arise from
// run_engine, which stores a text for each failed lane it counts.
std::string compose_run_failure(const std::vector<std::string>& lane_errors) {
  if (lane_errors.empty()) return "Unknown error";
  if (lane_errors.size() == 1) return lane_errors.front();
  return fmt::format("{} lanes failed — {}", lane_errors.size(), fmt::join(lane_errors, "  |  "));
}

asio::awaitable<void> run_engine(std::string run_id, std::vector<plan::LanePlan> lanes,
                                 std::vector<plan::BridgePlan> bridges, TerminationToken token,
                                 EngineRunOptions options) {
  const auto start = std::chrono::steady_clock::now();

  // Shared with the sampler thread, whose own copy keeps the stop flag alive for as long as its
  // body runs.
  auto stop_sampler = std::make_shared<monitor::SamplerStop>();
  std::thread sampler;
  // Carries the error out of the catch block, because C++ forbids co_await inside a handler and
  // this path has to await the journal.
  std::optional<std::string> sampler_error;
  try {
    auto start_thread = options.start_sampler_thread ? options.start_sampler_thread : start_named_thread;
    sampler = start_thread([run_id, stop_sampler] {
      monitor::run_memory_sampler(run_id, *stop_sampler, monitor::kMemorySampleInterval);
    });
  } catch (const std::system_error& e) {
    sampler_error = fmt::format("cannot create the memory sampler thread: {}", e.what());
  }
  if (sampler_error) {
    // Without a final event the run driver would wait for ever: the run fails instead.
    diag::stderr_line(fmt::format("[engine] {}", *sampler_error));
    ActiveRuns::global().remove(run_id);
    monitor::publish_event(monitor::RunFailed{run_id, std::move(*sampler_error), elapsed_ms(start)});
    auto closing = await_journal_closed();
    co_await std::move(closing);
    co_return;
  }

  // Must come before the loop, which moves the lanes away; entry i of the result belongs to lane
  // i.
  std::vector<LaneBridgeEnds> lane_ends = build_bridge_links(bridges, lanes);
  runtime::JoinSet<Result<SessionNodeStats>> lane_tasks;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    lane_tasks.spawn(run_lane_task(std::move(lanes[i]), run_id, token, std::move(lane_ends[i])));
  }
  lane_ends.clear();

  std::map<std::string, monitor::NodeStats> node_stats;
  std::uint32_t lanes_ok = 0;
  std::uint32_t lanes_failed = 0;
  std::vector<std::string> lane_errors;
  while (std::optional<runtime::TaskResult<Result<SessionNodeStats>>> ended = co_await lane_tasks.join_next()) {
    if (ended->ok()) {
      Result<SessionNodeStats>& result = ended->value();
      if (result) {
        ++lanes_ok;
        // If two lanes report the same node id, the result joined later replaces the earlier one.
        for (auto& [id, stats] : result.value()) node_stats.insert_or_assign(id, std::move(stats));
      } else {
        diag::stderr_line(fmt::format("[engine] lane failed: {}", result.error()));
        ++lanes_failed;
        lane_errors.push_back(result.error());
      }
    } else {
      diag::stderr_line(fmt::format("[engine] panic in lane: {}", ended->description()));
      ++lanes_failed;
      lane_errors.push_back(fmt::format("panic: {}", ended->description()));
    }
  }
  // Taken before the clean-up, so the time spent joining threads is not counted in the run's
  // duration.
  const std::uint64_t total_ms = elapsed_ms(start);

  // Done before the final event is published, so whoever reacts to that event no longer finds the
  // run active.
  ActiveRuns::global().remove(run_id);
  // Forgetting a run stops the watchers its kinds kept, and both that and the sampler's end
  // join threads: done on the blocking pool, never on the runtime's workers.
  stop_sampler->request();
  auto ending = runtime::run_blocking([run_id, joined = std::move(sampler)]() mutable {
    for (const NodeKindDefinition& kind : node_kinds()) {
      if (kind.forget_run) kind.forget_run(run_id);
    }
    // A starter given in the options may return an empty thread, and join would throw on it.
    if (joined.joinable()) joined.join();
  });
  co_await std::move(ending);
  CounterRegistryStore::global().remove_run(run_id);

  if (lanes_failed > 0) {
    monitor::publish_event(monitor::RunFailed{run_id, compose_run_failure(lane_errors), total_ms});
  } else {
    monitor::RunStats stats{run_id, std::move(node_stats), total_ms, lanes_ok, 0};
    monitor::publish_event(monitor::RunCompleted{run_id, std::move(stats), total_ms});
  }
  // Comes last so that the outcome just published can still reach the journal.
  auto closing = await_journal_closed();
  co_await std::move(closing);
}

}  // namespace velmora::engine
