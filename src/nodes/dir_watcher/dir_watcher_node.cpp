/*
 * Runs one session of the node, from draining its input to reporting its stats. After the
 * directory is resolved and the deduplication store is loaded, control splits: a scan lists the
 * files and writes their rows itself, while a watch obtains a batch of raw events and hands it to
 * run_dir_watcher. Both ways share one DedupStore, which collects new keys while rows go out. The
 * end of the session depends on its order: the output is released first, then the downstream nodes
 * are awaited, and only then are the new keys saved. File system work such as listing, loading and
 * saving goes through run_blocking.
 */
#include "nodes/dir_watcher/dir_watcher_node.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/node_kit.h"
#include "nodes/dir_watcher/directory_listening.h"
#include "nodes/dir_watcher/watch_registries.h"
#include "runtime/race.h"
#include "runtime/timer.h"
#include "runtime/unbounded_queue.h"
#include "nodes/dir_watcher/dir_watcher_dedup.h"
#include "nodes/dir_watcher/dir_watcher_events.h"
#include "nodes/dir_watcher/dir_watcher_files.h"
#include "nodes/dir_watcher/dir_watcher_settings.h"
#include "nodes/dir_watcher/fs_watcher.h"

namespace velmora::nodes::dir_watcher {
namespace {

using engine::NodeClock;
using engine::NodeContext;
using engine::NodePorts;
using monitor::NodeStats;

// Only builds the text; unlike fail_dir_watcher it publishes no failure event.
std::string node_error(const NodeContext& ctx, std::string_view message) {
  return format_dir_watcher_error(ctx.node_id(), message);
}

// Owns all its values, so a copy can travel into the blocking job without referring back to the
// session's settings.
struct ScanSettings {
  std::string directory;
  std::string pattern;
  bool recursive = false;
  std::uint64_t max_age_min = 0;
  std::uint64_t min_size = 0;
  std::string sort_by;
  std::string sort_dir;
  // Taken from the opened store, so that list_files can recognise the node's own state file.
  std::optional<std::string> state_file;
};

std::vector<FileEntry> list_files(const ScanSettings& s) {
  std::vector<FileEntry> entries;
  scan_directory(s.directory, s.pattern, s.recursive, s.max_age_min, s.min_size, entries);
  // A relative state file lives in the watched directory, so a scan can come across it; without
  // this step the node would report its own bookkeeping as a found file.
  std::erase_if(entries, [&](const FileEntry& e) { return is_dedup_state_file(s.state_file, e.path); });
  // The order matters beyond presentation: emit_scan stops at its limit, so sorting decides which
  // files are emitted. With "size", "asc" and a limit of 2, the two smallest unseen files win.
  sort_file_entries(entries, s.sort_by, s.sort_dir);
  return entries;
}

// Returns the number of rows made, where a limit of 0 means no limit. Files skipped as already
// seen do not use up the limit: with a limit of 2 and files a, b and c, of which a was seen
// before, b and c are emitted.
asio::awaitable<std::uint64_t> emit_scan(ScanSettings settings, std::uint64_t limit, std::shared_ptr<DedupStore> store,
                                         engine::PortSender output, engine::TerminationToken token) {
  auto listing = runtime::run_blocking([settings] { return list_files(settings); });
  std::vector<FileEntry> entries = co_await std::move(listing);
  std::uint64_t emitted = 0;
  engine::RowBatchWriter writer(output);
  for (FileEntry& entry : entries) {
    // Rows already made leave before the next file is hashed off the task.
    if (store->mode == DedupMode::hash) (void)co_await writer.flush();
    auto keying = key_for_emission(store, entry, token);
    // Two levels of absence: the outer optional is empty when termination cut the hashing short,
    // while the inner value, present or not, is the key handed to mark_key_seen.
    std::optional<std::optional<std::string>> key = co_await std::move(keying);
    if (!key) break;  // terminated while hashing
    // Marking happens in the store in memory; run_dir_watcher_node decides later whether the new
    // keys are saved.
    if (!mark_key_seen(*store, *key)) continue;
    ++emitted;
    if (!writer.push(build_file_event_row(entry, std::nullopt, std::nullopt))) break;
    if (writer.full()) (void)co_await writer.flush();
    if (limit != 0 && emitted >= limit) break;
  }
  // Sends the last, partly filled batch, which the full() check in the loop never reaches.
  co_await writer.flush();
  co_return emitted;
}

// The next message of the queue within the wait; none when the wait passed first.
asio::awaitable<std::optional<std::optional<FsWatchMessage>>> next_message(WatchQueue queue,
                                                                           std::chrono::milliseconds wait) {
  auto popped = queue.pop();
  auto timer = runtime::sleep_for(wait);
  auto r = co_await runtime::race(std::move(popped), std::move(timer));
  // Index 1 is the timer. The outer empty result therefore means a time-out, and an empty value
  // inside a filled one comes from the queue itself; gather_watch_batch checks both levels.
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

// Logs the warnings the deduplication collected, once each.
void publish_dedup_warnings(const NodeContext& ctx, DedupStore& store) {
  for (std::string& warning : store.warnings) monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0, warning, "panel");
  store.warnings.clear();
}

}  // namespace

// Each event restarts the quiet gap. With a first wait of 300 s and a quiet gap of 300 ms, events
// at 10.0 s and 10.2 s form one batch that closes at 10.5 s; an event at 10.9 s is no longer part
// of it.
asio::awaitable<WatchBatch> gather_watch_batch(WatchQueue queue, std::chrono::milliseconds first_wait,
                                               std::chrono::milliseconds quiet) {
  WatchBatch batch;
  std::chrono::milliseconds wait = first_wait;
  for (;;) {
    auto next = next_message(queue, wait);
    std::optional<std::optional<FsWatchMessage>> got = co_await std::move(next);
    if (!got || !*got) break;
    // A message without an event carries the notifier's error. It ends the batch, but the events
    // gathered before it are still returned.
    if (!(*got)->event) {
      batch.notifier_error = std::move((*got)->error);
      break;
    }
    batch.events.push_back(std::move(*(*got)->event));
    // The long first wait applies only until something happens; from the first event on, the short
    // gap decides.
    wait = quiet;
  }
  co_return batch;
}

std::string lost_events_warning(std::string_view notifier_error) {
  return fmt::format("the change notifier lost events ({}): files changed meanwhile may not be reported",
                     notifier_error);
}

std::string format_dir_watcher_error(std::string_view node_id, std::string_view message) {
  return fmt::format("dir_watcher {}: {}", node_id, message);
}

Error fail_dir_watcher(const monitor::NodeEventSource& source, const std::string& message) {
  std::string error = format_dir_watcher_error(source.node_id, message);
  monitor::emit_node_failed(source, error);
  return make_error(std::move(error));
}

asio::awaitable<Result<monitor::NodeStats>> run_dir_watcher_node(NodeContext ctx, NodePorts ports) {
  // Any number of rows may arrive; the first one can name the directory.
  std::optional<plan::Row> parameter_row;
  if (ports.main_input) {
    engine::RowBatchReader input(*ports.main_input);
    // Reads the input to its end although only the first row is kept; later rows are dropped.
    while (co_await input.next()) {
      if (!parameter_row) parameter_row = std::move(input.rows().front());
    }
  }
  ports.main_input.reset();

  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(node_error(ctx, spec.error()));
  const DirWatcherSettings settings = read_dir_watcher_settings(*spec);
  const std::string& mode = settings.mode;
  const bool watching = settings.watching;
  // A null row is acceptable here: resolve_watch_directory refuses it only when the directory
  // comes from the flow.
  Result<std::string> resolved =
      resolve_watch_directory(settings.directory, ctx.variables, parameter_row ? &*parameter_row : nullptr);
  if (!resolved) co_return fail_dir_watcher(ctx.source, resolved.error());
  const std::string directory = std::move(*resolved);

  // The watch path uses the whole filter. A scan takes only the pattern, size, age and limit from
  // it, so event kinds and stability have no effect there.
  DirWatchFilter filter;
  filter.events = settings.events;
  filter.pattern = settings.pattern;
  filter.min_size = settings.min_size;
  filter.max_age_min = settings.max_age_min;
  filter.limit = settings.limit;
  filter.stability_ms = settings.stability_ms;
  const bool recursive = settings.recursive;
  const std::string& sort_by = settings.sort_by;
  const std::string& sort_dir = settings.sort_dir;
  const bool continuous = settings.continuous;
  const std::uint64_t timeout_sec = settings.watch_timeout_sec;
  const std::uint64_t debounce_ms = settings.debounce_ms;

  // Identifies this node within this run. The same key loads the store, fetches a continuous batch
  // and releases the in-memory set, so all three must use the same text.
  const std::string node_key = engine::format_node_key(ctx.run_id(), ctx.node_id());
  if (!settings.dedup_mode) co_return fail_dir_watcher(ctx.source, settings.dedup_mode.error());
  const DedupSettings dedup_settings = dedup_settings_in(*settings.dedup_mode, settings.dedup_file, directory);
  auto loading = runtime::run_blocking(
      [dedup_settings, node_key] { return load_dedup_store(dedup_settings, node_key); });
  Result<DedupStore> opened = co_await std::move(loading);
  if (!opened) co_return fail_dir_watcher(ctx.source, opened.error());
  // Shared because the emitting coroutines and this function work on the same store: the keys they
  // add are read here after the output has ended.
  auto store = std::make_shared<DedupStore>(std::move(*opened));
  publish_dedup_warnings(ctx, *store);

  // Must follow read_dir_watcher_settings, since reading a prop is what marks it as used.
  plan::report_unused_props(*spec, "dir_watcher", ctx.node_id());
  // Without an output the directory is neither scanned nor watched, yet errors in the settings,
  // directory or store have been reported by now.
  if (!ports.main_output) co_return monitor::NodeStats{};

  const auto start = NodeClock::now();
  // A continuous node starts a session per batch of changes, so this line would be repeated for
  // each of them.
  if (!continuous) {
    monitor::emit_node_log(ctx.source, ctx.label(), "info", 0,
                           fmt::format("DirWatcher ({}): {} \u2014 pattern {}", mode, directory, filter.pattern),
                           "panel");
  }

  monitor::NodeStats stats;
  if (!watching) {
    // Positional initialisation: the values must keep the field order of ScanSettings. The age and
    // size limits are both 64-bit integers, so swapping them would still compile.
    ScanSettings scan{directory, filter.pattern, recursive, filter.max_age_min, filter.min_size,
                      sort_by,   sort_dir,       store->state_file};
    auto scanning = emit_scan(std::move(scan), filter.limit, store, std::move(*ports.main_output), ctx.termination);
    stats.rows_out = co_await std::move(scanning);
  } else {
    std::vector<RawFileEvent> batch;
    if (continuous) {
      // The lane has already gathered these events; the session just collects them under its key
      // and does no waiting of its own.
      batch = take_watch_subscription(node_key);
    } else {
      WatchQueue queue;
      // The callback holds its own copy of the queue handle. Copies refer to the same queue, which
      // is how messages pushed here reach gather_watch_batch.
      Result<std::unique_ptr<FsWatcher>> watcher =
          FsWatcher::create([queue](FsWatchMessage message) mutable { queue.push(std::move(message)); });
      if (!watcher) co_return make_error(node_error(ctx, fmt::format("watcher: {}", watcher.error())));
      Result<void> watched = (*watcher)->watch(directory, recursive);
      if (!watched) {
        co_return make_error(node_error(ctx, fmt::format("watch '{}': {}", directory, watched.error())));
      }
      monitor::emit_node_log(
          ctx.source, ctx.label(), "info", 0,
          fmt::format("DirWatcher watch: listening on {} (OS events, cap {}s)", directory, timeout_sec), "panel");
      auto gathering =
          gather_watch_batch(queue, std::chrono::seconds(timeout_sec), std::chrono::milliseconds(debounce_ms));
      auto terminated = ctx.termination.cancelled();
      // Index 0 is a gathered batch. If termination wins, `batch` stays empty and the events
      // collected so far are dropped.
      auto waited = co_await runtime::race(std::move(gathering), std::move(terminated));
      auto stopping = runtime::release_blocking(std::move(*watcher));  // joins the watcher's thread
      co_await std::move(stopping);
      // Comes after the watcher's thread has been joined, so the callback cannot push into a
      // closed queue.
      queue.close();
      if (waited.index() == 0) {
        WatchBatch gathered = std::get<0>(std::move(waited));
        // Lost events only cause a warning; those that did arrive are processed as usual.
        if (gathered.notifier_error) {
          monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0, lost_events_warning(*gathered.notifier_error),
                                 "panel");
        }
        batch = std::move(gathered.events);
      }
    }
    auto processing = run_dir_watcher(std::move(batch), filter, store, std::move(*ports.main_output), ctx.termination);
    DirWatchOutcome outcome = co_await std::move(processing);
    stats.rows_out = outcome.emitted;
    if (outcome.still_changing > 0) {
      monitor::emit_node_log(
          ctx.source, ctx.label(), "warn", 0,
          fmt::format("{} file(s) were still changing after 5 minutes and were emitted anyway", outcome.still_changing),
          "panel");
    }
  }
  ports.main_output.reset();  // downstream can only finish once this output has ended
  // The second call picks up warnings added since the store was loaded; the first call cleared its
  // own.
  publish_dedup_warnings(ctx, *store);

  // With no new keys there is nothing to save, so the session ends without waiting for the nodes
  // downstream.
  if (!store->added.empty()) {
    std::vector<std::string> failed;
    // Without completion tracking nothing is awaited, `failed` stays empty and the keys are saved
    // straight away.
    if (ctx.completion) {
      engine::NodeIdSet downstream = engine::collect_downstream_nodes(ctx.completion->edges(), ctx.node_id());
      auto waiting = engine::await_nodes_completion(ctx.completion, std::move(downstream));
      failed = co_await std::move(waiting);
    }
    // One failed node downstream keeps the whole session's keys from being saved, not just those
    // of certain files.
    if (!failed.empty()) {
      monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0,
                             fmt::format("{} file(s) not marked as processed: downstream node(s) failed ({})",
                                         store->added.size(), fmt::join(failed, ", ")),
                             "panel");
    } else {
      // The job works on its own copy of the store.
      auto saving = runtime::run_blocking([kept = *store] { return save_dedup_state(kept); });
      Result<void> saved = co_await std::move(saving);
      // A failed save fails the node even though its rows have already been delivered.
      if (!saved) co_return fail_dir_watcher(ctx.source, saved.error());
    }
  }
  // A continuous node's in-memory set outlives the session, so that files already emitted stay
  // known to the next batch.
  if (!continuous) forget_memory_dedup_set(node_key);

  // Counted from after the store was loaded, so reading the input is left out while waiting for
  // downstream nodes is included.
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

namespace {

// Mode "watch" with submode "continuo": the lane runs one session per batch of changes.
bool listens_continuously(const json::Json& spec) {
  // Decides from the raw JSON what read_dir_watcher_settings later calls `continuous`; the two
  // tests must stay in agreement.
  return plan::envelope_prop_is(spec, "mode", "watch") && plan::envelope_prop_is(spec, "submode", "continuo");
}

}  // namespace

engine::NodeKindDefinition kind_definition() {
  return {.kind = "dir_watcher",
          .shape = engine::PortShape::main_in_out,
          .body = run_dir_watcher_node,
          // It waits for changes as long as the run goes on.
          .no_time_limit = true,
          .listens_continuously = listens_continuously,
          .listen = run_directory_listening,
          .forget_run = forget_run};
}

}  // namespace velmora::nodes::dir_watcher
