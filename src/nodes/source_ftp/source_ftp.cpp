/*
 * Turns a remote directory into rows, either one per entry or the content of its files, and
 * registers the node kind with the engine. The body gets its entries from a listing or, in
 * continuous mode, from the group that polling stored, then fetches them one after another with
 * shared counters and applies the after-processing action to each file read. In continuous mode it
 * then closes its output, waits for the downstream nodes and saves the keys of the processed
 * files. That order matters, since a key saved too early would hide a file whose rows were lost
 * downstream.
 */
#include "nodes/source_ftp/source_ftp.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "connectors/ftp_resource.h"
#include "connectors/remote_listing.h"
#include "connectors/remote_move.h"
#include "engine/node_kit.h"
#include "nodes/source_ftp/ftp_polling.h"
#include "nodes/source_ftp/pending_ftp_groups.h"
#include "runtime/race.h"
#include "runtime/timer.h"
#include "nodes/source_ftp/ftp_fetch_state.h"
#include "nodes/source_ftp/source_ftp_fetch.h"
#include "nodes/source_ftp/source_ftp_settings.h"

namespace velmora::nodes::source_ftp {
namespace {

using connectors::RemoteFileEntry;
using engine::NodeClock;
using monitor::NodeStats;

constexpr std::string_view kKind = "source_ftp";

Error fail_source_ftp(const engine::NodeContext& ctx, std::string_view message) {
  return engine::fail_node_published(ctx, "source_ftp", message);
}

using engine::panel_log;

// "{folder}/{name}" with every trailing "/" of the folder removed.
std::string target_in(std::string_view folder, std::string_view name) {
  while (folder.ends_with('/')) folder.remove_suffix(1);
  // Both "/archive" and "/archive//" with "a.csv" give "/archive/a.csv"; an empty folder or "/"
  // gives "/a.csv".
  return fmt::format("{}/{}", folder, name);
}

plan::Row list_row(const RemoteFileEntry& entry) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "name", plan::Value::string(entry.name));
  plan::put_row_field(row, "path", plan::Value::string(entry.path));
  plan::put_row_field(row, "is_dir", plan::Value::boolean(entry.is_dir));
  // Row integers are signed, hence the cast from the unsigned size.
  plan::put_row_field(row, "size", plan::Value::integer(static_cast<std::int64_t>(entry.size)));
  plan::put_row_field(row, "modified_at", entry.modified_at ? plan::Value::string(*entry.modified_at) : plan::Value::null());
  return row;
}

// Publishes the completion event along with building the stats, so each successful exit after the
// start time is taken goes through here. The elapsed time includes waiting for files and for
// downstream nodes.
monitor::NodeStats finish(const engine::NodeContext& ctx, std::uint64_t rows_sent, NodeClock::time_point start) {
  monitor::NodeStats stats;
  stats.rows_out = rows_sent;
  stats.elapsed_ms = engine::elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  return stats;
}

// The after-processing action of a file that was read: delete, move to the archive, or leave.
asio::awaitable<Result<void>> after_fetch(connectors::FtpResource resource, SourceFtpSettings settings,
                                          RemoteFileEntry entry) {
  if (settings.after_fetch == "delete") {
    auto deleting = connectors::delete_remote_file(std::move(resource), entry.path);
    co_return co_await std::move(deleting);
  }
  if (settings.after_fetch == "move") {
    auto moving = connectors::move_remote_file(std::move(resource), entry.path, target_in(settings.archive_path, entry.name));
    co_return co_await std::move(moving);
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_source_ftp(engine::NodeContext ctx, engine::NodePorts ports) {
  // The main input is consumed before the settings are read or a connection is made, and a failure
  // there ends the node.
  auto reading_parameter = engine::read_parameter_row(ctx.node_id(), std::string(kKind), std::move(ports.main_input));
  auto parameter = co_await std::move(reading_parameter);
  if (!parameter) co_return std::move(parameter).take_error();

  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("source_ftp {}: {}", ctx.node_id(), spec.error()));
  auto read_settings = read_source_ftp_settings(*spec);
  if (!read_settings) co_return fail_source_ftp(ctx, read_settings.error());
  const SourceFtpSettings settings = std::move(*read_settings);
  // The reader format is a result of its own inside the settings. Polling does not look at it, so
  // a bad format surfaces here, when a session or a plain run starts.
  if (!settings.reader_format) co_return fail_source_ftp(ctx, settings.reader_format.error());
  // A null reader means raw mode: each file becomes one row with its decoded text.
  const std::shared_ptr<const formats::FileFormatSpec> reader = *settings.reader_format;
  const connectors::FtpResource& resource = settings.resource;
  // Must be resolved from the same two values as in check_ftp_changes, or polling would not see
  // the keys saved here.
  const std::string state_path = resolve_fetch_state_path(settings.state_file, ctx.node_id());
  plan::report_unused_props(*spec, kKind, ctx.node_id());

  // Without a connected output there is nobody to send rows to, so the node ends before contacting
  // the server and without a completion event.
  if (!ports.main_output) co_return monitor::NodeStats{};
  // This reference ends with ports.main_output, which is reset before the wait for downstream
  // nodes; do not use it after that.
  engine::PortSender& output = *ports.main_output;

  const auto start = NodeClock::now();
  panel_log(ctx, "info", fmt::format("FTP: connecting to {}:{} ({})", resource.host, resource.port, resource.protocol));
  // List mode wins over continuous mode. The test must agree with listens_continuously, otherwise
  // the node would look for a group that no polling has stored.
  const bool continuous = settings.continuous && !settings.list_files;

  std::vector<RemoteFileEntry> entries;
  if (continuous) {
    // No listing is made here: the group was already filtered, sorted and limited by
    // select_stable_files.
    entries = take_pending_ftp_files(engine::format_node_key(ctx.run_id(), ctx.node_id()));
  } else {
    bool waiting_logged = false;
    for (;;) {
      auto listing =
          connectors::list_remote_files(resource, settings.remote_path, settings.file_pattern, settings.recursive);
      auto listed = co_await std::move(listing);
      if (!listed)
        co_return fail_source_ftp(ctx, fmt::format("listing of '{}' failed: {}", settings.remote_path, listed.error()));
      entries = std::move(*listed);
      // Directories go before the emptiness test, so a watched folder holding only subfolders
      // still counts as empty and the wait continues.
      if (!settings.list_files) std::erase_if(entries, [](const RemoteFileEntry& e) { return e.is_dir; });
      // Without watch the loop makes a single pass; list mode does not wait either, and reports an
      // empty directory as it is.
      if (!settings.watch || settings.list_files || !entries.empty()) break;
      if (!waiting_logged) {
        panel_log(ctx, "info", fmt::format("FTP: waiting for files in '{}' (checking every {} s)", settings.remote_path,
                                           settings.poll_interval));
        waiting_logged = true;
      }
      auto pause = runtime::sleep_for(std::chrono::seconds(settings.poll_interval));
      auto cancelled = ctx.termination.cancelled();
      auto racing = runtime::race(std::move(pause), std::move(cancelled));
      auto first = co_await std::move(racing);
      // Index 1 is the cancellation. Being stopped while waiting is a normal end with zero rows,
      // not an error.
      if (first.index() == 1) co_return finish(ctx, 0, start);
    }
  }
  if (entries.empty() && !continuous) panel_log(ctx, "warn", fmt::format("FTP: no file in '{}'", settings.remote_path));
  if (!continuous) {
    // Sorted first, then cut: with files c, a, b in ascending name order and a limit of 2, a and b
    // remain.
    sort_remote_files(entries, settings.file_order);
    if (settings.max_files != 0 && entries.size() > settings.max_files) entries.resize(settings.max_files);
  }

  if (settings.list_files) {
    engine::RowBatchWriter writer(output);
    for (const RemoteFileEntry& entry : entries) {
      if (!writer.push(list_row(entry))) break;
      if (writer.full()) (void)co_await writer.flush();
    }
    co_await writer.flush();
    // Reports the rows handed over, which can be fewer than the entries when the output stops
    // taking them.
    co_return finish(ctx, writer.handed(), start);
  }

  FetchCounters counters;
  counters.start = start;
  counters.last_progress = NodeClock::now();
  // The limit spans all files of the run, not each one: with a limit of 100 and 70 rows from the
  // first file, the second may give 30. A limit of 0 keeps the default budget.
  if (reader && reader->limit != 0) counters.row_budget = reader->limit;
  bool stopped = false;
  std::vector<std::string> processed;
  for (const RemoteFileEntry& entry : entries) {
    // Files not reached once the budget is spent get no after-processing and no key, so in
    // continuous mode they can come again.
    if (counters.row_budget == 0 || stopped) break;
    FetchRequest request{ctx.source, ctx.label(), resource, settings.compression, settings.encoding,
                         reader,     entry,       output};
    auto fetching = fetch_remote_file(std::move(request), counters);
    FetchOutcome fetched = co_await std::move(fetching);
    // Taken over even from a failed fetch, because rows sent before the error have already left
    // and must be counted.
    counters = fetched.counters;
    if (fetched.error) {
      std::string error = fmt::format("FTP: error on {} — {}", entry.path, *fetched.error);
      // Returns before the save at the end, so files processed earlier in this session are not
      // recorded either.
      if (settings.on_file_error == "stop") co_return fail_source_ftp(ctx, error);
      if (settings.on_file_error == "move_error") {
        std::string target = target_in(settings.error_path, entry.name);
        auto moving = connectors::move_remote_file(resource, entry.path, std::move(target));
        auto moved = co_await std::move(moving);
        if (!moved)
          co_return fail_source_ftp(ctx,
                                    fmt::format("{}; moving it to the error directory failed too: {}", error, moved.error()));
        panel_log(ctx, "warn", fmt::format("{} (moved to {})", error, settings.error_path));
        // No key is recorded for a moved file, as the move takes it away from its listed path.
        continue;
      }
      panel_log(ctx, "warn", error);
      // A skipped file is recorded like a read one; otherwise polling would return the same broken
      // file at its next checks.
      processed.push_back(format_fetch_key(entry));
      continue;
    }
    stopped = fetched.stopped;
    auto acting = after_fetch(resource, settings, entry);
    auto action = co_await std::move(acting);
    if (!action)
      co_return fail_source_ftp(
          ctx, fmt::format("{} read, but the after-processing action failed: {}", entry.path, action.error()));
    // Reached only when the after-processing action succeeded; a failed action ends the node and
    // nothing of the session is saved.
    processed.push_back(format_fetch_key(entry));
  }

  if (!continuous || processed.empty()) co_return finish(ctx, counters.rows_sent, start);

  // The downstream nodes finish only once this output has ended.
  ports.main_output.reset();
  engine::NodeIdSet downstream = engine::collect_downstream_nodes(ctx.completion->edges(), ctx.node_id());
  auto waiting = engine::await_nodes_completion(ctx.completion, std::move(downstream));
  std::vector<std::string> failed = co_await std::move(waiting);
  // With a failed downstream node no key is saved, and polling offers the files again if they are
  // still in the remote directory. The source node itself still completes normally.
  if (!failed.empty()) {
    panel_log(ctx, "warn",
              fmt::format("{} file(s) not marked as processed: downstream node(s) failed ({})", processed.size(),
                          fmt::join(failed, ", ")));
    co_return finish(ctx, counters.rows_sent, start);
  }
  // Runs on the blocking pool, since saving may wait for the folder lock and writes to disk.
  auto save = [state_path, processed = std::move(processed)]() { return save_fetch_state(state_path, processed); };
  auto saving = runtime::run_blocking(std::move(save));
  Result<void> saved = co_await std::move(saving);
  if (!saved) co_return fail_source_ftp(ctx, saved.error());
  co_return finish(ctx, counters.rows_sent, start);
}

namespace {

// fetchMode "continuous" (outside list mode): the lane runs one session per group of stable files.
bool listens_continuously(const json::Json& spec) {
  // Works on the raw spec, as the engine asks this before the settings have been read into their
  // structure.
  return plan::envelope_prop_is(spec, "fetchMode", "continuous") && !plan::envelope_prop_is(spec, "outputMode", "list_files");
}

}  // namespace

engine::NodeKindDefinition kind_definition() {
  // In a listening lane, run_ftp_polling runs for the whole listening and run_source_ftp once per
  // session it starts; otherwise the body runs alone.
  return {.kind = "source_ftp",
          .shape = engine::PortShape::main_in_out,
          .body = run_source_ftp,
          .listens_continuously = listens_continuously,
          .listen = run_ftp_polling};
}

}  // namespace velmora::nodes::source_ftp
