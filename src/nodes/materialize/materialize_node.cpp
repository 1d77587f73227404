/*
 * Collects the whole input in memory, limits and deduplicates it, optionally publishes it as a
 * named dataset, and sends rows downstream according to the mode. The order is fixed: settings are
 * read and checked, rows are buffered, pending batches are flushed, duplicates are settled, the
 * dataset is published, and only then are rows replayed or the signal row sent. In passthrough
 * mode rows leave while they are being collected, so downstream sees duplicates that the dataset
 * may later lose. The row counters and the truncated flag set in the reading loop feed both the
 * signal row and the final statistics.
 */
#include "nodes/materialize/materialize_node.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/wall_clock.h"
#include "engine/dataset_registry.h"
#include "engine/node_kit.h"
#include "plan/name_map.h"

namespace velmora::nodes::materialize {

using namespace engine;

namespace {

constexpr std::uint64_t kMaterializeProgressEvery = 10000;

// A row without the key field gets the empty text, so all such rows share one key with each other
// and with rows whose key text is empty.
std::string materialize_key_text(const plan::Row& row, const std::string& key_field) {
  const plan::Value* v = plan::get_row_field(row, key_field);
  return v ? plan::value_to_text(*v) : std::string();
}

// One row per key under keep, overwrite and error; the failure message under error.
Result<void> materialize_dedup(std::vector<plan::Row>& rows, const MaterializeSettings& s, const std::string& id) {
  // The policies "all" and "array", or a missing key field, leave the rows untouched.
  if (s.key_field.empty() || (s.on_duplicate != "keep" && s.on_duplicate != "overwrite" && s.on_duplicate != "error")) {
    return {};
  }
  // Maps each key to an index in kept, not in rows.
  plan::NameMap<std::size_t> position;
  std::vector<plan::Row> kept;
  for (plan::Row& row : rows) {
    std::string key = materialize_key_text(row, s.key_field);
    auto it = position.find(key);
    if (it == position.end()) {
      position.emplace(std::move(key), kept.size());
      kept.push_back(std::move(row));
      continue;
    }
    // Rows already moved into kept are gone from the caller's vector at this point, so the caller
    // must give up on it, as run_materialize does.
    if (s.on_duplicate == "error") {
      return make_error(fmt::format("materialize {}: duplicate key '{}' in field '{}' (on duplicate = error)", id, key,
                                    s.key_field));
    }
    // The newer row takes the place of the first one: keys a, b, a give the third row, then the
    // second.
    if (s.on_duplicate == "overwrite") kept[it->second] = std::move(row);
  }
  rows = std::move(kept);
  return {};
}

Dataset materialize_dataset(const MaterializeSettings& s, std::vector<plan::Row> rows) {
  Dataset d;
  d.name = s.name;
  d.rows = std::move(rows);
  if (!s.key_field.empty()) {
    d.key_field = s.key_field;
    plan::NameMap<std::vector<std::size_t>> index;
    // Positions refer to d.rows, so the rows must not be reordered afterwards. Keys a, b, a give a
    // the positions 0 and 2, and b the position 1.
    for (std::size_t i = 0; i < d.rows.size(); ++i) index[materialize_key_text(d.rows[i], s.key_field)].push_back(i);
    d.key_index = std::move(index);
  }
  return d;
}

// The count is the number of rows left after deduplication, not the number read.
plan::Row materialize_signal_row(const MaterializeSettings& s, std::size_t kept, std::uint64_t elapsed_ms, bool truncated) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "name", plan::Value::string(s.name));
  plan::put_row_field(row, "row_count", plan::Value::integer(static_cast<std::int64_t>(kept)));
  plan::put_row_field(row, "status", plan::Value::string("done"));
  plan::put_row_field(row, "completed_at", plan::Value::date_time(wall_clock::rfc3339_local_now()));
  plan::put_row_field(row, "elapsed_ms", plan::Value::integer(static_cast<std::int64_t>(elapsed_ms)));
  plan::put_row_field(row, "truncated", plan::Value::boolean(truncated));
  return row;
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_materialize(NodeContext ctx, NodePorts ports) {
  const std::string id = ctx.node_id();
  auto [main, reject_port] = take_output_and_reject(ports.outputs);
  if (!main) main = spawn_drain_channel<plan::Row>();
  auto spec = plan::read_node_spec(ctx.settings_json);
  // This failure cannot be passed to dataset readers, because the dataset's name is not known yet.
  if (!spec) co_return make_error(fmt::format("materialize {}: {}", id, spec.error()));
  const MaterializeSettings settings = read_materialize_settings(*spec);
  // Every failure from here on is told to the dataset's readers, who would otherwise wait
  // for a publication that never comes.
  auto fail = [&](std::string message) -> Error {
    if (!settings.name.empty()) publish_dataset_failure(*ctx.datasets, settings.name, message);
    return make_error(std::move(message));
  };
  if (auto checked = check_materialize_settings(settings); !checked) {
    co_return fail(fmt::format("materialize {}: {}", id, checked.error()));
  }
  plan::report_unused_props(*spec, "materialize", id);
  const auto start = NodeClock::now();

  std::vector<plan::Row> buffer;
  std::uint64_t rows_in = 0;
  bool truncated = false;
  const bool passthrough = settings.mode == "passthrough";
  RowBatchWriter output(*main);
  std::optional<RowBatchWriter> rejects;
  if (reject_port) rejects.emplace(*reject_port);
  // The failure is stored instead of returned at once, so rows already batched are still flushed
  // after the loop.
  std::optional<std::string> failure;
  {
    RowBatchReader reader(*ports.main_input);
    reader.flush_before_waiting(output);
    if (rejects) reader.flush_before_waiting(*rejects);
    // The break below leaves only the inner loop; testing failure here first ends the outer one
    // without waiting for another batch.
    while (!failure && co_await reader.next()) {
      for (plan::Row& row : reader.rows()) {
        ++rows_in;
        // With a limit of 3 and 5 input rows, rows 4 and 5 are diverted while reading goes on, so
        // rows_in ends at 5. Under "error" row 4 already stops the node.
        if (settings.max_rows && rows_in > *settings.max_rows) {
          if (settings.on_overflow == "error") {
            failure = fmt::format("materialize {}: exceeded the limit of {} rows", id, *settings.max_rows);
            break;
          }
          truncated = true;
          // Without a reject port the surplus rows are dropped, yet they still count as rejected
          // in the statistics.
          if (rejects) {
            (void)rejects->push(std::move(row));
            if (rejects->full()) (void)co_await rejects->flush();
          }
          continue;
        }
        // Sends a copy, since the row itself moves into the buffer next. The results are ignored
        // on purpose of the dataset: collecting goes on even if the output takes no more rows.
        if (passthrough) {
          (void)output.push(row);
          if (output.full()) (void)co_await output.flush();
        }
        buffer.push_back(std::move(row));
        if (rows_in % kMaterializeProgressEvery == 0) {
          monitor::emit_node_progress(ctx.source, rows_in, output.handed(), 0, rows_per_second(rows_in, start));
        }
      }
    }
  }
  co_await output.flush();
  if (rejects) co_await rejects->flush();
  if (failure) co_return fail(std::move(*failure));
  if (auto deduped = materialize_dedup(buffer, settings, id); !deduped) co_return fail(deduped.error());

  // Taken before the buffer is moved into the dataset, because the signal row needs it later.
  const std::size_t kept = buffer.size();
  diag::stderr_line(fmt::format("[materialize] {}: {} rows in memory{}{}", id, kept, truncated ? " (troncato)" : "",
                          settings.name.empty() ? std::string() : fmt::format(" — pubblicato come '{}'", settings.name)));
  // The published dataset holds the kept rows; a replay reads them from there, so the rows
  // are held once.
  DatasetHandle published;
  if (!settings.name.empty()) {
    published = publish_dataset(*ctx.datasets, settings.name, materialize_dataset(settings, std::move(buffer)));
  }

  if (settings.mode == "buffer" || settings.mode == "buffer_replay") {
    // Published rows belong to the shared dataset and are copied; an unpublished buffer is this
    // node's own and can be moved out. A push or flush that fails ends the replay early without
    // failing the node.
    if (published) {
      for (const plan::Row& row : published->rows) {
        if (!output.push(row)) break;
        if (output.full() && !co_await output.flush()) break;
      }
    } else {
      for (plan::Row& row : buffer) {
        if (!output.push(std::move(row))) break;
        if (output.full() && !co_await output.flush()) break;
      }
    }
  } else if (settings.mode == "buffer_signal") {
    (void)output.push(materialize_signal_row(settings, kept, elapsed_ms_since(start), truncated));
  } else if (!passthrough) {
    co_return fail(fmt::format("materialize {}: unknown mode '{}'", id, settings.mode));
  }
  co_await output.flush();

  // truncated is set only when a limit exists, so the dereference is valid. Rows stopped by the
  // limit are counted here; rows removed as duplicates are not.
  const std::uint64_t beyond = truncated ? rows_in - *settings.max_rows : 0;
  monitor::emit_node_output_stats(ctx.source, {{"output", output.handed()}, {"reject", beyond}});
  monitor::NodeStats stats;
  stats.rows_in = rows_in;
  stats.rows_out = output.handed();
  stats.rows_rejected = beyond;
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

// The body dereferences the main input without a check, hence the required input.
NodeKindDefinition kind_definition() {
  return {.kind = "materialize", .shape = PortShape::main_in_whole_outputs, .requires_input = true, .body = run_materialize};
}

}  // namespace velmora::nodes::materialize
