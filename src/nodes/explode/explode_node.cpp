/*
 * Turns the elements of a row's field, or the rows of a stored dataset, into output rows and
 * reports the counts. run_explode reads the settings, refuses what is not supported and lends its
 * own locals by pointer to one of two bodies. explode_flow_field sends each row's field through
 * explode_field_value, which yields elements, nothing or a failure; the elements within the limit
 * are mapped, joined to the parent's fields when asked, and pushed. explode_dataset only maps and
 * limits rows that already exist. A failure on a row ends the run, after the finished rows are
 * flushed.
 */
#include "nodes/explode/explode_node.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/json.h"
#include "engine/dataset_registry.h"
#include "engine/node_kit.h"

namespace velmora::nodes::explode {

using namespace engine;

namespace {

// The parent's fields without the exploded one, worked out once per parent schema.
struct ExplodeParentShape {
  // The schema that kept and positions were worked out for; a row with a different one makes
  // explode_merge_parent rebuild both.
  plan::RowSchemaPtr parent;
  plan::RowSchemaPtr kept;
  // Indexes into the parent's values, in the same order as the names in kept, so the two must
  // change together.
  std::vector<std::size_t> positions;
};

// An object gives one field per key; anything else, a nested array included, goes whole into a
// single field "value". So [{"a":1}, 5] ends as the rows {a: 1} and {value: 5}. An empty object
// still gives a row, one without fields, so it does not trigger the empty rule.
plan::Row explode_element_row(const json::Json& element) {
  if (element.is_object()) {
    std::vector<std::string> names;
    std::vector<plan::Value> values;
    for (auto it = element.begin(); it != element.end(); ++it) {
      // A repeated key cannot come out of the reader; set_row_field keeps a row well formed anyway.
      names.push_back(it.key());
      values.push_back(plan::value_from_json(it.value()));
    }
    plan::Row row;
    for (std::size_t i = 0; i < names.size(); ++i) plan::put_row_field(row, names[i], std::move(values[i]));
    return row;
  }
  plan::Row row;
  plan::put_row_field(row, "value", plan::value_from_json(element));
  return row;
}

// Unlike explode_element_row this does not open the value up: {"x": {"a": 1}} gives key "x" and
// value {"a": 1}.
plan::Row explode_entry_row(const std::string& key, const json::Json& value) {
  plan::Row row;
  plan::put_row_field(row, "key", plan::Value::string(key));
  plan::put_row_field(row, "value", plan::value_from_json(value));
  return row;
}

plan::Row explode_merge_parent(ExplodeParentShape& shape, const ExplodeSettings& settings, const plan::Row& parent,
                               plan::Row element) {
  if (!settings.include_parent) return element;
  // Rows in a flow tend to share a schema, so the names are compared with flow_field only when the
  // schema changes.
  if (!(shape.parent == parent.schema)) {
    shape.parent = parent.schema;
    shape.positions.clear();
    std::vector<std::string> names;
    // With parent fields id, tags, city and flow_field tags, positions becomes 0, 2 and kept
    // becomes id, city.
    for (std::size_t i = 0; i < parent.names().size(); ++i) {
      if (parent.names()[i] == settings.flow_field) continue;
      shape.positions.push_back(i);
      names.push_back(parent.names()[i]);
    }
    shape.kept = plan::build_row_schema(std::move(names));
  }
  std::vector<plan::Value> values = plan::values_with_room(shape.positions.size() + element.size());
  // Copied, not moved: the same parent is merged again for the next element.
  for (std::size_t p : shape.positions) values.push_back(parent.values[p]);
  plan::Row out(shape.kept, std::move(values));
  for (std::size_t i = 0; i < element.size(); ++i) {
    plan::put_row_field(out, element.names()[i], std::move(element.values[i]));
  }
  return out;
}

// Called once the rows are done, and not after a failure.
void log_explode_warnings(const NodeContext& ctx, const plan::FieldMappingState& mapping) {
  for (std::string& text : plan::collect_sorted_field_names(mapping)) {
    // Printed before the text is moved into the node log below.
    diag::stderr_line(fmt::format("[explode] {}: {}", ctx.node_id(), text));
    monitor::emit_node_log(ctx.source, ctx.label(), "warn", 0, std::move(text), "panel");
  }
}

// What one incoming row yields before the empty rule: element rows, none, or a failure.
struct ExplodeYield {
  // Empty while failure is unset means the row gave nothing, and the caller then applies on_empty.
  std::vector<plan::Row> elements;
  std::optional<std::string> failure;
};

ExplodeYield explode_primitive(const plan::Value& value, const ExplodeSettings& settings) {
  ExplodeYield y;
  // Skipping does not drop the row here: it yields no elements, so on_empty decides, and with
  // "error" there a skipped primitive still fails the run.
  if (settings.on_primitive == "skip") return y;
  if (settings.on_primitive == "error") {
    y.failure = fmt::format("explode: the field is not a collection (value: {})", plan::value_to_text(value));
    return y;
  }
  plan::Row row;
  plan::put_row_field(row, "value", value);
  y.elements.push_back(std::move(row));
  return y;
}

ExplodeYield explode_field_value(const plan::Value& value, const ExplodeSettings& settings) {
  const json::Json* doc = nullptr;
  // Declared outside the branch because doc may point at it until the function returns.
  json::Json parsed;
  if (value.kind() == plan::ValueKind::Json) {
    doc = &value.as_json();
  } else if (value.kind() == plan::ValueKind::String) {
    // Row data from outside: the reader bounds the nesting, and a text too deep to read is
    // no JSON, so it stays a primitive.
    auto r = json::parse(value.as_string());
    if (!r) return explode_primitive(value, settings);
    parsed = std::move(*r);
    doc = &parsed;
  } else {
    return explode_primitive(value, settings);
  }
  const std::string& type = settings.structure_type;
  ExplodeYield y;
  if (type == "array") {
    // The original value is passed on, not the parsed one: the text "42" reads as JSON but is no
    // array, and wrapping it keeps the String "42".
    if (!doc->is_array()) return explode_primitive(value, settings);
    for (const json::Json& element : *doc) y.elements.push_back(explode_element_row(element));
  } else if (type == "object_values") {
    if (!doc->is_object()) return explode_primitive(value, settings);
    for (auto it = doc->begin(); it != doc->end(); ++it) y.elements.push_back(explode_element_row(it.value()));
  } else if (type == "object_entries") {
    if (!doc->is_object()) return explode_primitive(value, settings);
    for (auto it = doc->begin(); it != doc->end(); ++it) y.elements.push_back(explode_entry_row(it.key(), it.value()));
  } else {
    y.failure = fmt::format("explode: unknown structure type '{}'", type);
  }
  return y;
}

// The caller's frame owns everything passed by pointer and awaits this one.
asio::awaitable<Result<monitor::NodeStats>> explode_flow_field(NodeContext* context, ExplodeSettings* s,
                                                               std::optional<PortReceiver>* in, PortSender* main,
                                                               std::optional<PortSender>* reject) {
  NodeContext& ctx = *context;
  ExplodeSettings& settings = *s;
  std::optional<PortReceiver>& input = *in;
  const std::string& id = ctx.node_id();
  // The node kind does not require an input, so this body has to check for one before it builds a
  // reader.
  if (!input) co_return make_error(fmt::format("explode {}: no connected input.", id));
  if (settings.flow_field.empty()) {
    co_return make_error(fmt::format("explode {}: no field to explode. Select it in the panel.", id));
  }
  const auto start = NodeClock::now();
  RowProgressThrottle progress(start);
  monitor::NodeStats stats;
  ExplodeParentShape shape;
  RowBatchReader reader(*input);
  RowBatchWriter output(*main);
  std::optional<RowBatchWriter> rejects;
  if (*reject) rejects.emplace(**reject);
  reader.flush_before_waiting(output);
  if (rejects) reader.flush_before_waiting(*rejects);
  // Both messages are built once, ahead of the loop, so that empty_rule can point at one of them
  // without formatting text for each row.
  const std::string null_message = fmt::format("explode {}: field '{}' is null", id, settings.flow_field);
  const std::string empty_message = fmt::format("explode {}: field '{}' produces an empty structure", id, settings.flow_field);
  bool stop = false;
  std::optional<std::string> failure;
  while (!stop && co_await reader.next()) {
    for (plan::Row& row : reader.rows()) {
      ++stats.rows_in;
      const auto index = row.schema->find(settings.flow_field);
      const plan::Value* value = index ? &row.values[*index] : nullptr;
      ExplodeYield y;
      const std::string* empty_rule = nullptr;
      // A field the row does not have is treated just like a null one.
      if (!value || value->is_null()) {
        empty_rule = &null_message;
      } else {
        y = explode_field_value(*value, settings);
        if (y.failure) {
          // This break leaves only the loop over the batch; the check on failure after that loop
          // ends the reading.
          failure = std::move(y.failure);
          break;
        }
        if (y.elements.empty()) empty_rule = &empty_message;
      }
      if (empty_rule) {
        if (settings.on_empty == "error") {
          failure = *empty_rule;
          break;
        }
        if (settings.on_empty == "null_row") {
          // The mapping runs on a row without fields, so the output row holds what the mapping
          // makes of nothing, plus the parent's fields when include_parent is set.
          plan::Row mapped = plan::apply_field_mappings(settings.mapping, plan::new_empty_row());
          if (!output.push(explode_merge_parent(shape, settings, row, std::move(mapped)))) {
            // A refused push ends the reading without a failure, so the run still reports its
            // counts as a success.
            stop = true;
            break;
          }
          if (output.full()) (void)co_await output.flush();
          continue;
        }
        if (rejects) {
          (void)rejects->push(std::move(row));
          if (rejects->full()) (void)co_await rejects->flush();
        }
        // Counted even when no reject output is connected and the row is simply dropped.
        ++stats.rows_rejected;
        continue;
      }
      std::size_t n = y.elements.size();
      // The limit holds for each incoming row, not for the run: limit 2 on a field with 5 elements
      // sends 2 rows. The cast follows the comparison, so the value is known to fit.
      if (settings.limit != 0 && settings.limit < n) n = static_cast<std::size_t>(settings.limit);
      for (std::size_t i = 0; i < n; ++i) {
        plan::Row mapped = plan::apply_field_mappings(settings.mapping, std::move(y.elements[i]));
        if (!output.push(explode_merge_parent(shape, settings, row, std::move(mapped)))) break;
        if (output.full()) (void)co_await output.flush();
      }
      progress.after_row(ctx.source, stats.rows_in, output.handed(), stats.rows_rejected);
    }
    if (failure) break;
  }
  // Rows made before a failure leave first.
  co_await output.flush();
  if (rejects) co_await rejects->flush();
  if (failure) co_return make_error(std::move(*failure));
  // Read after the final flush, when no row should be left waiting in the writer.
  stats.rows_out = output.handed();
  log_explode_warnings(ctx, settings.mapping);
  monitor::emit_node_output_stats(ctx.source, {{"output", stats.rows_out}, {"reject", stats.rows_rejected}});
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

// Uses only the dataset name, the mapping, the limit and on_empty: the rows are already rows, so
// structure type, primitive rule and parent fields play no part. The input is used just for the
// lookup, and rows_in stays 0.
asio::awaitable<Result<monitor::NodeStats>> explode_dataset(NodeContext* context, ExplodeSettings* s,
                                                            std::optional<PortReceiver>* in, PortSender* main) {
  NodeContext& ctx = *context;
  ExplodeSettings& settings = *s;
  std::optional<PortReceiver>& input = *in;
  const std::string& id = ctx.node_id();
  const auto start = NodeClock::now();
  if (settings.materialize_name.empty()) {
    co_return make_error(
        fmt::format("explode {}: 'Materialize' source without a dataset name. Select it in the panel.", id));
  }
  auto lookup = lookup_dataset_after_input(&input, ctx.datasets, settings.materialize_name);
  auto found = co_await std::move(lookup);
  if (!found) co_return std::move(found).take_error();
  // Held in this frame for the whole loop, which keeps references into the dataset's rows across
  // each co_await.
  const DatasetHandle dataset = std::move(*found);
  diag::stderr_line(fmt::format("[explode] {}: dataset '{}' → {} rows", id, settings.materialize_name, dataset->rows.size()));
  RowBatchWriter output(*main);
  if (dataset->rows.empty()) {
    if (settings.on_empty == "error") {
      co_return make_error(fmt::format("explode {}: dataset '{}' is empty", id, settings.materialize_name));
    }
    // Any setting other than "error" and "null_row" sends no rows and still completes normally.
    if (settings.on_empty == "null_row") (void)output.push(plan::apply_field_mappings(settings.mapping, plan::new_empty_row()));
  } else {
    for (const plan::Row& row : dataset->rows) {
      if (settings.limit != 0 && output.handed() >= settings.limit) break;
      if (!output.push(plan::apply_field_mappings(settings.mapping, row))) break;
      if (output.full() && !co_await output.flush()) break;
    }
  }
  co_await output.flush();
  log_explode_warnings(ctx, settings.mapping);
  monitor::NodeStats stats;
  stats.rows_out = output.handed();
  stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(ctx.source, stats);
  co_return stats;
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_explode(NodeContext ctx, NodePorts ports) {
  const std::string id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("explode {}: {}", id, spec.error()));
  auto read = read_explode_settings(*spec);
  if (!read) co_return make_error(fmt::format("explode {}: {}", id, read.error()));
  ExplodeSettings settings = std::move(*read);
  plan::report_unused_props(*spec, "explode", id);

  auto [main, reject] = take_output_and_reject(ports.outputs);
  // Without a connected output the rows go to a drain, so both bodies can rely on having a sender.
  if (!main) main = spawn_drain_channel<plan::Row>();

  if (settings.source == "lane_var") {
    co_return make_error(fmt::format(
        "explode {}: the 'lane variable' source is not supported. Load the data into a Materialize and read it from there.",
        id));
  }
  // Refused whatever the source is, before either body starts.
  if (settings.structure_type == "json_path") {
    co_return make_error(fmt::format(
        "explode {}: the 'json_path' type is not supported. To navigate a nested structure use a JSON Parser upstream, "
        "then explode the resulting array field.",
        id));
  }
  if (settings.source == "flow_field") {
    // ctx, settings, ports and the senders live in this frame, which stays suspended until the
    // body ends; that keeps the pointers valid.
    auto body = explode_flow_field(&ctx, &settings, &ports.main_input, &*main, &reject);
    auto result = co_await std::move(body);
    co_return result;
  }
  if (settings.source == "materialize") {
    auto body = explode_dataset(&ctx, &settings, &ports.main_input, &*main);
    auto result = co_await std::move(body);
    co_return result;
  }
  co_return make_error(fmt::format("explode {}: unknown source '{}'", id, settings.source));
}

NodeKindDefinition kind_definition() {
  // requires_input is false because only the flow_field source insists on an input.
  return {.kind = "explode", .shape = PortShape::main_in_whole_outputs, .requires_input = false, .body = run_explode};
}

}  // namespace velmora::nodes::explode
