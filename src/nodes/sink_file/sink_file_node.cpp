/*
 * Writes the incoming rows to one or more local files, then runs the completion steps and sends
 * its output rows. The partition setting decides which writer takes a row; writers are opened on
 * demand, or before the first row when the first file is already known. SinkRun carries the state
 * shared by the helpers: the open writers, the records of closed files, the column list and the
 * warning counts. The order matters at the end: closing a writer yields the record that the
 * commands, the webhook and the signal rows are built from. A write, close or command error ends
 * the node before any output.
 */
#include "nodes/sink_file/sink_file_node.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/wall_clock.h"
#include "engine/node_kit.h"
#include "nodes/sink_file/sink_file_completion.h"
#include "nodes/sink_file/sink_file_paths.h"
#include "nodes/sink_file/sink_file_settings.h"
#include "nodes/sink_file/sink_file_writer.h"
#include "plan/node_spec.h"
#include "plan/path_template.h"

namespace velmora::nodes::sink_file {

using namespace engine;
namespace {

// Tested before a file is opened, so the 1000th open file is accepted and the next one fails the
// node.
constexpr std::size_t kMaxOpenWriters = 1000;
constexpr std::uint64_t kSinkProgressEveryRows = 500;
constexpr auto kSinkProgressEvery = std::chrono::milliseconds(500);

// The state of one node run.
struct SinkRun {
  // Points at the settings local to run_sink_file, which must outlive this object.
  const SinkFileSettings* settings = nullptr;
  std::string path_template;
  datetime::LocalDateTime started_at;
  std::unordered_map<std::string, std::unique_ptr<SinkFileWriter>> open_writers;
  // Holds the same keys as open_writers, in opening order, which the hash map does not keep.
  // Change both together: close_sink_writer erases the found key without checking that it is
  // there.
  std::vector<std::string> opened_keys;
  std::vector<WrittenFileRecord> written_files;
  // Not an owner: it points into open_writers and is cleared when that writer closes.
  SinkFileWriter* only_writer = nullptr;  // the one file of a run without partitions
  // Starts at 1 to match the part "1" that run_sink_file opens before the first row.
  std::uint64_t next_part = 1;
  std::uint64_t unknown_date_rows = 0;
  std::uint64_t unrepresentable_chars = 0;
  std::uint64_t replaced_xml_chars = 0;
  std::vector<std::string> columns;  // fixed by the first mapped row, shared by every file
  bool columns_fixed = false;
  std::optional<plan::ColumnResolver> resolver;
  plan::FieldMappingState mappings;
  bool own_names = false;  // XML and JSON without fileColumns: each row's names in byte order
  // Each schema's own names in byte order, for records without fixed columns.
  const plan::RowSchema* sorted_for = nullptr;
  std::vector<std::string> sorted_names;
};

// Nothing is recorded in the run until the path is settled and the file is open, so a failure
// leaves the maps and lists as they were.
Result<SinkFileWriter*> open_sink_writer(SinkRun& run, const std::string& key, bool keyed) {
  if (run.open_writers.size() >= kMaxOpenWriters)
    return make_error(fmt::format("more than {} partitions open at once: choose a field with fewer distinct values",
                                  kMaxOpenWriters));
  // A run without partitions passes null rather than an empty key. The time is the run's start, so
  // files opened much later still carry the same date in their names.
  const std::string path = expand_file_name_template(run.path_template, keyed ? &key : nullptr, run.started_at);
  auto settled = settle_sink_path(path, run.settings->mode);
  if (!settled) return make_error(settled.error());
  auto writer = SinkFileWriter::open(*run.settings, std::move(*settled));
  if (!writer) return make_error(writer.error());
  // Stays valid after the move below, as the map stores the owning pointer and a rehash does not
  // move the writer itself.
  SinkFileWriter* raw = writer->get();
  run.open_writers.emplace(key, std::move(*writer));
  run.opened_keys.push_back(key);
  if (!keyed) run.only_writer = raw;
  return raw;
}

// An unknown key is a no-op. The writer leaves the run's state before finish is called, so it is
// no longer listed as open even when finish fails, but only a successful finish adds a record.
Result<void> close_sink_writer(SinkRun& run, const std::string& key) {
  auto it = run.open_writers.find(key);
  if (it == run.open_writers.end()) return {};
  std::unique_ptr<SinkFileWriter> writer = std::move(it->second);
  run.open_writers.erase(it);
  if (writer.get() == run.only_writer) run.only_writer = nullptr;
  run.opened_keys.erase(std::find(run.opened_keys.begin(), run.opened_keys.end(), key));
  run.unrepresentable_chars += writer->unrepresentable_chars();
  run.replaced_xml_chars += writer->replaced_xml_chars();
  auto record = writer->finish();
  if (!record) return make_error(record.error());
  run.written_files.push_back(std::move(*record));
  return {};
}

// The file of the row: found (or opened) by its partition key.
Result<SinkFileWriter*> sink_writer_for(SinkRun& run, const plan::Row& row) {
  const SinkFileSettings& s = *run.settings;
  std::string key;
  bool keyed = true;
  switch (s.partition.kind) {
    case PartitionMode::Kind::none: keyed = false; break;
    case PartitionMode::Kind::field:
    case PartitionMode::Kind::date: {
      bool unknown = false;
      key = row_partition_key(s.partition, row, unknown);
      // The row is only counted here and still gets written, under the key that row_partition_key
      // returned.
      if (unknown) ++run.unknown_date_rows;
      break;
    }
    case PartitionMode::Kind::size: {
      key = std::to_string(run.next_part);
      // With max_bytes at 100, a part at 90 bytes still takes a 20-byte row and reaches 110; the
      // next row closes it and goes to the following part. A part can therefore exceed the limit
      // by its last row. The row count check keeps a part open that has reached the limit without
      // holding a row.
      auto it = run.open_writers.find(key);
      // A part closes only at the row after the one that filled it, so no part is empty.
      if (it != run.open_writers.end() && it->second->bytes_written() >= s.partition.max_bytes &&
          it->second->rows_written() > 0) {
        if (auto closed = close_sink_writer(run, key); !closed) return make_error(closed.error());
        ++run.next_part;
        key = std::to_string(run.next_part);
      }
      break;
    }
  }
  // After a part has been closed its successor's key is not in the map, so the lookup misses and
  // the next file is opened.
  if (auto it = run.open_writers.find(key); it != run.open_writers.end()) return it->second.get();
  return open_sink_writer(run, key, keyed);
}

// The row stays the caller's (spent once written), unless file columns map it to a new one.
Result<void> write_sink_row(SinkRun& run, plan::Row& row) {
  const SinkFileSettings& s = *run.settings;
  // Set only for a run without partitions, where it saves building a key and searching the map for
  // each row.
  SinkFileWriter* writer = run.only_writer;
  if (writer == nullptr) {
    auto found = sink_writer_for(run, row);
    if (!found) return make_error(found.error());
    writer = *found;
  }
  // The content of one field needs neither mappings nor columns, so this returns before the column
  // list is fixed.
  if (s.field_mode) return writer->write_row(row, RecordColumns{});
  std::optional<plan::Row> remapped;
  // Mapping moves the row out, so the caller must not read it afterwards. The optional keeps the
  // new row alive while the reference below is in use.
  if (!run.mappings.mappings.empty()) remapped = plan::apply_field_mappings(run.mappings, std::move(row));
  const plan::Row& mapped = remapped ? *remapped : row;
  // With mappings the list already holds the output names and is kept; otherwise the first row's
  // names become the columns. The list does not change after this, so the resolver is built once
  // and serves files opened later too.
  if (!run.columns_fixed) {
    if (run.columns.empty()) run.columns = mapped.names();
    run.columns_fixed = true;
    run.resolver.emplace(run.columns);
  }
  if (run.own_names) {
    // Sorting is repeated only when the schema differs from that of the previous row: rows with
    // schemas A, A, B, A sort three times. The resolver belongs to the fixed columns, so none is
    // passed with these names.
    const plan::RowSchema* schema = &*mapped.schema;
    if (schema != run.sorted_for) {
      run.sorted_names = mapped.names();
      std::sort(run.sorted_names.begin(), run.sorted_names.end());
      run.sorted_for = schema;
    }
    return writer->write_row(mapped, RecordColumns{&run.sorted_names, nullptr});
  }
  return writer->write_row(mapped, RecordColumns{&run.columns, &*run.resolver});
}

monitor::NodeStats sink_stats(std::uint64_t rows_in, std::uint64_t rows_out, std::uint64_t elapsed) {
  monitor::NodeStats stats;
  stats.rows_in = rows_in;
  stats.rows_out = rows_out;
  stats.elapsed_ms = elapsed;
  return stats;
}

// Built only after the files and commands have succeeded, which is why the status is fixed and the
// error text empty; a failure leaves the node as an error instead of a row.
plan::Row signal_row(const WrittenFileRecord& record, const std::string& completed_at) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "status", plan::Value::string("ok"));
  plan::put_row_field(row, "rows_written", plan::Value::integer(static_cast<std::int64_t>(record.rows_written)));
  plan::put_row_field(row, "bytes_written", plan::Value::integer(static_cast<std::int64_t>(record.bytes_written)));
  plan::put_row_field(row, "file_path", plan::Value::string(record.file_path));
  plan::put_row_field(row, "completed_at", plan::Value::date_time(completed_at));
  plan::put_row_field(row, "error_message", plan::Value::string(""));
  plan::put_row_field(row, "duration_ms", plan::Value::integer(static_cast<std::int64_t>(record.duration_ms)));
  return row;
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_sink_file(NodeContext ctx, NodePorts ports) {
  auto fail = [&ctx](const std::string& message) { return make_error(fmt::format("sink_file {}: {}", ctx.node_id(), message)); };
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return fail(spec.error());
  auto read = read_sink_file_settings(*spec);
  if (!read) co_return fail(read.error());
  const SinkFileSettings settings = std::move(*read);
  plan::report_unused_props(*spec, "sink_file", ctx.node_id());
  if (settings.path.empty())
    co_return make_error(fmt::format("sink_file {}: output file path not specified.", ctx.node_id()));
  // These names are handed over next to the run's variables because their values belong to a later
  // step: the partition key, for one, is known only when open_sink_writer expands the template for
  // a file.
  static constexpr std::string_view kTemplateNames[] = {"date", "datetime", "uuid", "partition", "seq"};
  auto path = plan::expand_path_variables(settings.path, ctx.variables, kTemplateNames);
  if (!path) co_return fail(path.error());

  SinkRun run;
  run.settings = &settings;
  run.path_template = std::move(*path);
  if (auto now = wall_clock::local_now()) run.started_at = now->local;
  run.mappings = settings.file_columns;
  // Filled in mapping order before any row arrives; write_sink_row replaces the list only when it
  // is empty.
  for (const plan::MapField& field : run.mappings.mappings) run.columns.push_back(plan::mapping_output_name(field));
  run.own_names = run.mappings.mappings.empty() &&
                  (settings.format == SinkFormat::xml || settings.format == SinkFormat::json ||
                   settings.format == SinkFormat::jsonl);
  const auto start = NodeClock::now();
  // Opening now makes a bad path fail before any input is read, and gives an empty input its file.
  // Partitions by field or date take their keys from rows, so without rows they create no file.
  if (settings.partition.kind == PartitionMode::Kind::none) {
    if (auto opened = open_sink_writer(run, "", false); !opened) co_return fail(opened.error());
  } else if (settings.partition.kind == PartitionMode::Kind::size) {
    if (auto opened = open_sink_writer(run, "1", true); !opened) co_return fail(opened.error());
  }
  // Replay keeps a copy of the whole input in memory until the end, so it is turned off when no
  // output is connected.
  const bool replay = settings.replay && ports.main_output.has_value();
  std::vector<plan::Row> replay_buffer;
  std::uint64_t rows_in = 0;
  auto last_progress = start;
  RowBatchReader input(*ports.main_input);
  while (co_await input.next()) {
    // A batch takes far less than the progress interval to write, so the clock is read once
    // per batch rather than once per row.
    const auto now = NodeClock::now();
    // The time rule fires once per batch, on its first row, next to the rule for each 500th row.
    // If the first batch has 1200 rows and the interval is over, progress goes out at rows 1, 500
    // and 1000.
    bool interval_over = now - last_progress >= kSinkProgressEvery;
    for (plan::Row& row : input.rows()) {
      ++rows_in;
      // Copied before the write, because mapping may move the row out. What is replayed is
      // therefore the input row, not the mapped one.
      if (replay) replay_buffer.push_back(row);
      if (auto written = write_sink_row(run, row); !written) co_return fail(written.error());
      if (rows_in % kSinkProgressEveryRows == 0 || interval_over) {
        monitor::emit_node_progress(ctx.source, rows_in, rows_in, 0, rows_per_second(rows_in, start));
        last_progress = now;
        interval_over = false;
      }
    }
  }
  // End of input: the files close in the order they were opened.
  while (!run.opened_keys.empty()) {
    // A copy, because close_sink_writer removes this element from opened_keys while using the key.
    // Each successful close shortens the list, which ends the loop.
    const std::string key = run.opened_keys.front();
    if (auto closed = close_sink_writer(run, key); !closed) co_return fail(closed.error());
  }
  // The character counts are added up as writers close, so they are complete only after the loop
  // above.
  if (run.unrepresentable_chars > 0)
    log_sink_file_warning(ctx, fmt::format("{} character(s) cannot be represented in {} and were written as '?'",
                                           run.unrepresentable_chars, settings.encoding));
  if (run.replaced_xml_chars > 0)
    log_sink_file_warning(ctx, fmt::format("{} character(s) cannot appear in XML and were written as U+FFFD",
                                           run.replaced_xml_chars));
  if (run.unknown_date_rows > 0)
    log_sink_file_warning(ctx, fmt::format("{} row(s) without a readable date in the partition field went to the "
                                           "'_unknown' partition",
                                           run.unknown_date_rows));
  for (const std::string& warning : plan::collect_sorted_field_names(run.mappings)) log_sink_file_warning(ctx, warning);
  if (!settings.post_command.empty()) {
    // Commands run one at a time in the order the files closed. The first failure ends the node,
    // so later files get no command, and neither the webhook nor any output follows.
    for (const WrittenFileRecord& record : run.written_files) {
      auto done = co_await run_post_write_command(settings.post_command, record, &ctx);
      if (!done) co_return fail(done.error());
    }
  }
  // Taken here, the time includes the commands but not the webhook.
  const std::uint64_t elapsed = elapsed_ms_since(start);
  std::uint64_t rows_written = 0;
  for (const WrittenFileRecord& record : run.written_files) rows_written += record.rows_written;
  // Read once, so the webhook and the signal rows report the same completion time.
  const std::string completed_at = wall_clock::rfc3339_local_now();
  if (!settings.webhook_url.empty()) {
    CompletionSummary summary{rows_written, completed_at, run.written_files};
    co_await send_completion_webhook(settings.webhook_url, std::move(summary), &ctx);
  }
  if (ports.main_output) {
    // Nothing leaves before the files are closed and the completion actions have run; a
    // downstream that has gone drops the rest, and the node still succeeds.
    RowBatchWriter output(*ports.main_output);
    // Turns false when push refuses a row, and the last flush is then skipped.
    bool open = true;
    if (replay) {
      for (plan::Row& row : replay_buffer) {
        if (!(open = output.push(std::move(row)))) break;
        if (output.full() && !co_await output.flush()) break;
      }
    } else if (run.written_files.empty()) {
      // Reached when a field or date partition received no rows: downstream still gets one signal
      // row, with the node's own elapsed time.
      WrittenFileRecord none;
      none.duration_ms = elapsed;
      open = output.push(signal_row(none, completed_at));
    } else {
      for (const WrittenFileRecord& record : run.written_files) {
        if (!(open = output.push(signal_row(record, completed_at)))) break;
        if (output.full() && !co_await output.flush()) break;
      }
    }
    // Sends the last batch, which may be only partly filled.
    if (open) co_await output.flush();
  }
  monitor::NodeStats stats = sink_stats(rows_in, rows_written, elapsed);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

// The body dereferences main_input without a check and so relies on requires_input; main_output is
// optional and is tested there.
NodeKindDefinition kind_definition() {
  return {.kind = "sink_file", .shape = PortShape::main_in_out, .requires_input = true, .body = run_sink_file};
}

}  // namespace velmora::nodes::sink_file
