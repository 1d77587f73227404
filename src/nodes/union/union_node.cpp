/*
 * Merges several input flows into one output and publishes the run's row counts. The body first
 * checks the settings against the connected inputs, then hands control to one of three coroutines
 * chosen by the mode, which share the input list and one output record through pointers.
 * Concatenation and mixing shape each row by itself, while zipping builds one row from a round of
 * inputs. A downstream that stops accepting rows ends the loop early without an error, and the
 * final flush and statistics still follow.
 */
#include "nodes/union/union_node.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "engine/node_kit.h"
#include "engine/wait_any_ready.h"

namespace velmora::nodes::union_ {

using namespace engine;

namespace {

// One connected flow with the id that the field mappings and labels are keyed by. Only zip clears
// `open`, because it must keep each input's position; mix erases an ended input instead.
struct UnionInput {
  std::string handle;
  PortReceiver receiver;
  bool open = true;
};

// The row of input `handle` over the declared fields (missing_field "omit" leaves unmapped
// fields out), tagged with the input when asked.
plan::Row build_union_row(const plan::Row& row, const std::string& handle, const UnionSettings& settings) {
  // Two kinds of gap are treated differently. A field with no mapping for this input becomes null,
  // or is left out under "omit"; a mapped field whose source is absent from the row becomes null
  // in either case. With `id` mapped only for input a, a row from b gets a null `id`, or none
  // under "omit".
  plan::Row out;
  const bool omit = settings.missing_field == "omit";
  for (const UnionField& field : settings.fields) {
    auto source = field.from.find(handle);
    if (source == field.from.end()) {
      if (!omit) plan::put_row_field(out, field.name, plan::Value());
      continue;
    }
    const plan::Value* value = plan::get_row_field(row, source->second);
    plan::put_row_field(out, field.name, value ? *value : plan::Value());
  }
  if (settings.add_source_field) {
    plan::put_row_field(out, settings.source_field_name, plan::Value::string(union_handle_label(settings, handle)));
  }
  return out;
}

// Takes the row by value so that the caller's row can be moved through, gaining at most the source
// field.
plan::Row add_union_source_field(plan::Row row, const std::string& handle, const UnionSettings& settings) {
  if (settings.add_source_field) {
    plan::put_row_field(row, settings.source_field_name, plan::Value::string(union_handle_label(settings, handle)));
  }
  return row;
}

// Without declared fields the row keeps its own fields; with them it is rebuilt and anything
// unmapped is lost.
plan::Row shape_union_row(plan::Row row, const std::string& handle, const UnionSettings& settings) {
  if (settings.fields.empty()) return add_union_source_field(std::move(row), handle, settings);
  return build_union_row(row, handle, settings);
}

// Counting and sending of one run; false once the downstream has gone.
struct UnionOutput {
  // The writer is built on the caller's port, and `start` is the same instant the final elapsed
  // time is measured from.
  UnionOutput(PortSender& port, NodeClock::time_point start) : writer(port), progress(start) {}
  RowBatchWriter writer;
  RowProgressThrottle progress;
  std::uint64_t rows_in = 0;
};

// Progress is reported only after the writer accepted the row. Callers must stop on false, and
// must still flush when the writer is full, since this function does not wait.
bool union_push(UnionOutput& out, const NodeContext& ctx, plan::Row row) {
  if (!out.writer.push(std::move(row))) return false;
  out.progress.after_row(ctx.source, out.rows_in, out.writer.handed(), 0);
  return true;
}

// Drains the inputs in list order, so a later input is not read until the earlier one has ended.
// The pointers refer to the frame of the calling coroutine, which awaits this one to its end and
// so keeps them valid.
asio::awaitable<void> union_concat(const NodeContext* ctx, const UnionSettings* settings, std::vector<UnionInput>* inputs,
                                   UnionOutput* out) {
  for (UnionInput& input : *inputs) {
    RowBatchReader reader(input.receiver);
    // Finished rows go out before the reader waits, so a slow input does not hold them back.
    reader.flush_before_waiting(out->writer);
    while (co_await reader.next()) {
      for (plan::Row& row : reader.rows()) {
        ++out->rows_in;
        if (!union_push(*out, *ctx, shape_union_row(std::move(row), input.handle, *settings))) co_return;
        if (out->writer.full() && !co_await out->writer.flush()) co_return;
      }
    }
    input.receiver.release();
  }
}

// Takes at most one row from each input per pass, so a busy input cannot starve the others. With a
// holding three rows and b holding one, the order is a, b, a, a if nothing else arrives.
asio::awaitable<void> union_mix(const NodeContext* ctx, const UnionSettings* settings, std::vector<UnionInput>* inputs,
                                UnionOutput* out) {
  std::vector<UnionInput>& list = *inputs;
  while (!list.empty()) {
    bool took = false;
    for (std::size_t i = 0; i < list.size();) {
      bool ended = false;
      // There are three outcomes: a row, an ended input, or nothing queued yet. Only `ended` tells
      // the last two apart.
      std::optional<plan::Row> row = list[i].receiver.try_receive(ended);
      if (row) {
        took = true;
        ++out->rows_in;
        if (!union_push(*out, *ctx, shape_union_row(std::move(*row), list[i].handle, *settings))) co_return;
        if (out->writer.full() && !co_await out->writer.flush()) co_return;
        ++i;
      } else if (ended) {
        // The index stays put because the next input slides into this position; advancing would
        // skip it for this pass.
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    // Waiting is right only after a whole pass found nothing. If any row was taken, more may
    // already be queued.
    if (took || list.empty()) continue;
    // Rows made so far leave before the node waits.
    if (!co_await out->writer.flush()) co_return;
    // The pointers are gathered again for each wait because erasing shifts the list's elements.
    // The list is not touched until the wait is over.
    std::vector<PortReceiver*> watched;
    for (UnionInput& input : list) watched.push_back(&input.receiver);
    auto wait = wait_any_ready(std::move(watched));
    co_await std::move(wait);
  }
}

// Each round takes one row from every open input and joins them into one output row. An error is
// returned only for a length mismatch; a lost downstream counts as a normal end.
asio::awaitable<Result<void>> union_zip(const NodeContext* ctx, const UnionSettings* settings,
                                        std::vector<UnionInput>* inputs, UnionOutput* out) {
  std::vector<UnionInput>& list = *inputs;
  std::vector<std::optional<plan::Row>> held(list.size());
  for (;;) {
    std::size_t given = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Clearing the slot first keeps an ended input from contributing its last row again.
      held[i].reset();
      if (!list[i].open) continue;
      // An empty queue means the receive may wait, so earlier output is flushed first.
      if (list[i].receiver.queued() == 0 && !co_await out->writer.flush()) co_return Result<void>{};
      auto receive = list[i].receiver.receive();
      std::optional<plan::Row> row = co_await std::move(receive);
      if (!row) {
        list[i].open = false;
        list[i].receiver.release();
        continue;
      }
      ++out->rows_in;
      held[i] = std::move(row);
      ++given;
    }
    // All inputs ended in the same round, or had ended before, so lengths match or the mismatch
    // was already accepted.
    if (given == 0) co_return Result<void>{};
    // With lengths 3 and 2, the third round gives one row of two: "error" fails, "truncate" stops
    // after two output rows, and any other value goes on with the ended input's fields unfilled.
    // The row read in that round is already in `rows_in`.
    if (given < list.size()) {
      if (settings->zip_mismatch == "error") {
        co_return make_error(fmt::format("union {}: zip — flows have different lengths (zip_mismatch=error)", ctx->node_id()));
      }
      if (settings->zip_mismatch == "truncate") co_return Result<void>{};
    }
    plan::Row zipped;
    // Every declared name is put as null first, which fixes the field order and covers fields that
    // no held row supplies.
    for (const UnionField& field : settings->fields) plan::put_row_field(zipped, field.name, plan::Value());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!held[i]) continue;
      for (const UnionField& field : settings->fields) {
        auto source = field.from.find(list[i].handle);
        if (source == field.from.end()) continue;
        if (const plan::Value* v = plan::get_row_field(*held[i], source->second)) plan::put_row_field(zipped, field.name, *v);
      }
    }
    if (!union_push(*out, *ctx, std::move(zipped))) co_return Result<void>{};
    if (out->writer.full() && !co_await out->writer.flush()) co_return Result<void>{};
  }
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_union(NodeContext ctx, NodePorts ports) {
  const std::string id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("union {}: {}", id, spec.error()));
  auto read = read_union_settings(*spec);
  if (!read) co_return make_error(fmt::format("union {}: invalid config: {}", id, read.error()));
  const UnionSettings settings = std::move(*read);
  plan::report_unused_props(*spec, "union", id);

  std::vector<UnionInput> inputs;
  for (auto& [handle, receiver] : ports.ordered_inputs) inputs.push_back({handle, std::move(receiver), true});
  if (inputs.empty()) co_return make_error(fmt::format("union {}: no connected flow", id));

  // All gaps are collected before failing, so one error names every field and input at fault, such
  // as "'id' (not in b)".
  if (settings.missing_field == "error" && !settings.fields.empty()) {
    std::string items;
    for (const UnionField& field : settings.fields) {
      for (const UnionInput& input : inputs) {
        if (field.from.contains(input.handle)) continue;
        if (!items.empty()) items += ", ";
        items += fmt::format("'{}' (not in {})", field.name, union_handle_label(settings, input.handle));
      }
    }
    if (!items.empty()) {
      co_return make_error(
          fmt::format("union {}: the flows do not all have the same fields (missing field = error): {}", id, items));
    }
  }
  if (settings.fields.empty()) {
    diag::stderr_line(fmt::format("[union][WARN] {}: nessuna mappatura campi — le righe passano invariate, lo schema NON è "
                            "unificato. Apri il tab Mapping.",
                            id));
  }
  const auto start = NodeClock::now();
  if (settings.mode != "concat" && settings.mode != "mix" && settings.mode != "zip") {
    co_return make_error(fmt::format("union {}: unknown mode '{}'", id, settings.mode));
  }
  // A zipped row is made of declared fields alone, so without them it would have nothing to hold.
  if (settings.mode == "zip" && settings.fields.empty()) {
    co_return make_error(fmt::format("union {}: zip mode requires field mapping (Mapping tab)", id));
  }

  UnionOutput out(*ports.main_output, start);
  if (settings.mode == "concat") {
    auto run = union_concat(&ctx, &settings, &inputs, &out);
    co_await std::move(run);
  } else if (settings.mode == "mix") {
    auto run = union_mix(&ctx, &settings, &inputs, &out);
    co_await std::move(run);
  } else {
    auto run = union_zip(&ctx, &settings, &inputs, &out);
    Result<void> zipped = co_await std::move(run);
    // Rows joined in earlier rounds are still delivered before the error is returned.
    if (!zipped) {
      co_await out.writer.flush();
      co_return std::move(zipped).take_error();
    }
  }
  co_await out.writer.flush();
  monitor::NodeStats stats;
  stats.rows_in = out.rows_in;
  stats.rows_out = out.writer.handed();
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  // The output closes with the body's ports, after the completion is published.
  co_return stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "union", .shape = PortShape::union_inputs, .requires_input = false, .body = run_union};
}

}  // namespace velmora::nodes::union_
