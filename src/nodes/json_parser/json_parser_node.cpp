#include "nodes/json_parser/json_parser_node.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/node_kit.h"
#include "nodes/json_parser/json_parser_settings.h"
#include "nodes/json_parser/json_path.h"
#include "plan/field_typing.h"
#include "plan/node_spec.h"

namespace velmora::nodes::json_parser {

using namespace engine;
namespace {

constexpr std::size_t kNoParserPort = std::numeric_limits<std::size_t>::max();
// A document text read into a tree takes several times its size in memory: longer texts are
// unreadable rather than a risk to the whole run. Nesting is bounded by the JSON layer.
constexpr std::size_t kMaxDocumentBytes = std::size_t{256} << 20;

struct ParserPort {
  PortSender sender;
  std::unique_ptr<RowBatchWriter> writer;
};

struct PreparedField {
  const JsonParserField* field;
  std::size_t slot;  // position in the flow's rows: a repeated name shares its first one
  FieldLocator locator;
  // The value "default" gives, worked out once: typed defaults do not depend on the row.
  plan::Value default_value;
};

struct PreparedFlow {
  const JsonParserFlow* flow;
  JsonPath path;
  std::vector<PreparedField> fields;
  // Every row of the flow has the same names: the schema is made once.
  plan::RowSchemaPtr schema = plan::empty_row_schema();
  std::size_t port = kNoParserPort;
};

struct ConversionFailures {
  std::uint64_t count = 0;
  std::string type;
};

plan::Value default_for(const JsonParserField& f) {
  if (!f.default_value) return plan::Value::null();
  const std::string_view type = plan::resolve_transform_type(f.type, f.transform);
  if (type.empty() || type == "any" || type == "string") return plan::Value::string(*f.default_value);
  auto typed = plan::parse_typed_text(*f.default_value, type);
  return typed ? std::move(*typed) : plan::Value::null();
}

// The document of the row's source field, or the reject reason.
struct SourceDocument {
  std::optional<json::Json> owned;
  const json::Json* doc = nullptr;
  const char* unreadable = nullptr;
};

SourceDocument read_source_document(const plan::Row& row, const std::string& source_field) {
  SourceDocument out;
  const plan::Value* v = plan::get_row_field(row, source_field);
  if (!v || v->is_null()) {
    out.unreadable = "source_field_missing";
    return out;
  }
  if (v->kind() == plan::ValueKind::String) {
    // The shared reader bounds nesting and checks UTF-8: a hostile document is unreadable.
    const std::string& text = v->as_string();
    if (text.size() > kMaxDocumentBytes) {
      out.unreadable = "invalid_json";
      return out;
    }
    auto parsed = json::parse(text);
    if (!parsed) {
      out.unreadable = "invalid_json";
      return out;
    }
    out.owned = std::move(*parsed);
    out.doc = &*out.owned;
    return out;
  }
  if (v->kind() == plan::ValueKind::Json) {
    out.doc = &v->as_json();
    return out;
  }
  out.owned = plan::value_to_json(*v);
  out.doc = &*out.owned;
  return out;
}

struct ParserRun {
  NodeContext ctx;
  JsonParserConfig config;
  std::vector<PreparedFlow> flows;
  std::vector<ParserPort> ports;
  std::size_t reject_port = kNoParserPort;
  std::size_t rows_held = 0;
  monitor::NodeStats stats;
  std::uint64_t rows_discarded = 0;
  std::map<std::string, ConversionFailures> failures;  // by field name, reported in byte order

  void send(std::size_t port, plan::Row row) {
    // A port without an edge, or whose receiver is gone, loses the row; it still counts.
    if (port == kNoParserPort) return;
    if (ports[port].writer->push(std::move(row))) ++rows_held;
  }

  void reject(plan::Row row, const char* reason, const std::string* flow_label) {
    plan::set_row_field(row, "_reject_reason", plan::Value::string(reason));
    if (flow_label) plan::set_row_field(row, "_source_flow", plan::Value::string(*flow_label));
    ++stats.rows_rejected;
    if (config.has_reject) send(reject_port, std::move(row));
  }

  // The row of one item; nullopt when a "skip" field found nothing. `missing` tells a
  // required field was not found.
  std::optional<plan::Row> build_item_row(const PreparedFlow& flow, const json::Json& item, const json::Json& doc,
                                          bool& missing) {
    plan::Row row(flow.schema, plan::values_with_room(flow.schema->names().size()));
    row.values.resize(flow.schema->names().size());
    missing = false;
    for (const PreparedField& pf : flow.fields) {
      const JsonParserField& f = *pf.field;
      plan::Value value;
      if (const json::Json* found = pf.locator.find(item, doc)) {
        plan::TypedValue typed = plan::apply_field_type(plan::value_from_json(*found), f.type, f.transform);
        if (typed.failed_type) {
          auto [it, added] = failures.try_emplace(f.name);
          if (added) it->second.type = std::string(*typed.failed_type);
          ++it->second.count;
        }
        value = std::move(typed.value);
      } else if (f.on_missing == "skip") {
        return std::nullopt;
      } else if (f.on_missing == "error") {
        missing = true;
      } else if (f.on_missing == "default") {
        value = pf.default_value;
      }
      row.values[pf.slot] = std::move(value);
    }
    return row;
  }

  void merge_parent(const JsonParserFlow& flow, const plan::Row& input, plan::Row& row) const {
    if (!flow.parent_fields.empty()) {
      for (const std::string& name : flow.parent_fields) {
        if (const plan::Value* v = plan::get_row_field(input, name)) plan::add_row_field_if_absent(row, name, *v);
      }
      return;
    }
    const auto& names = input.names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == config.source_field) continue;
      plan::add_row_field_if_absent(row, names[i], input.values[i]);
    }
  }
};

asio::awaitable<void> flush_parser_ports(ParserRun* run) {
  for (ParserPort& p : run->ports) {
    if (p.writer->held() > 0) co_await p.writer->flush();
  }
  run->rows_held = 0;
}

}  // namespace

asio::awaitable<Result<monitor::NodeStats>> run_json_parser(NodeContext ctx, NodePorts ports) {
  const std::string node_id = ctx.node_id();
  auto spec = plan::read_node_spec(ctx.settings_json);
  if (!spec) co_return make_error(fmt::format("json_parser {}: {}", node_id, spec.error()));
  auto config = read_json_parser_config(*spec);
  if (!config) co_return make_error(fmt::format("json_parser {}: invalid config: {}", node_id, config.error()));
  // The node reads no props: every prop given is reported unused.
  plan::report_unused_props(*spec, "json_parser", node_id);
  if (config->source_field.empty()) co_return make_error(fmt::format("json_parser {}: source field not configured.", node_id));
  if (config->flows.empty()) co_return make_error(fmt::format("json_parser {}: no flow configured.", node_id));
  if (!ports.main_input) co_return make_error(fmt::format("json_parser {} requires a connected input", node_id));

  auto run = std::make_unique<ParserRun>();
  run->ctx = std::move(ctx);
  run->config = std::move(*config);
  const NodeClock::time_point start = NodeClock::now();

  plan::NameMap<std::size_t> port_of;
  auto port_named = [&](const std::string& name) {
    if (auto it = port_of.find(name); it != port_of.end()) return it->second;
    std::size_t index = kNoParserPort;
    if (auto it = ports.outputs.find(name); it != ports.outputs.end()) {
      index = run->ports.size();
      run->ports.push_back(ParserPort{std::move(it->second), nullptr});
      ports.outputs.erase(it);
    }
    port_of.emplace(name, index);
    return index;
  };
  for (const JsonParserFlow& flow : run->config.flows) {
    PreparedFlow pf{&flow, JsonPath(flow.json_path), {}, plan::empty_row_schema(), port_named(flow.id)};
    std::vector<std::string> names;
    for (const JsonParserField& f : flow.fields) {
      auto at = std::find(names.begin(), names.end(), f.name);
      const std::size_t slot = static_cast<std::size_t>(at - names.begin());
      if (at == names.end()) names.push_back(f.name);
      pf.fields.push_back(PreparedField{&f, slot, FieldLocator(flow.json_path, f.json_path), default_for(f)});
    }
    pf.schema = plan::build_row_schema(std::move(names));
    run->flows.push_back(std::move(pf));
  }
  run->reject_port = port_named("reject");
  // Writers point at their port's sender: made once the list no longer grows.
  for (ParserPort& p : run->ports) p.writer = std::make_unique<RowBatchWriter>(p.sender);

  RowBatchReader input(*ports.main_input);
  RowProgressThrottle progress(start);
  for (;;) {
    // Rows leave in batches while the input is busy and at once when it is idle.
    if (run->rows_held > 0 && (run->rows_held >= kRowBatch || input.port().queued() == 0)) {
      co_await flush_parser_ports(run.get());
    }
    if (!co_await input.next()) break;
    for (plan::Row& row : input.rows()) {
      ++run->stats.rows_in;
      SourceDocument source = read_source_document(row, run->config.source_field);
      if (source.unreadable) {
        if (!run->config.has_reject) ++run->rows_discarded;
        run->reject(std::move(row), source.unreadable, nullptr);
        continue;
      }
      const json::Json& doc = *source.doc;
      for (const PreparedFlow& flow : run->flows) {
        const json::Json* node = flow.path.walk(doc);
        if (!node || node->is_null()) continue;
        std::size_t first = 0;
        std::size_t count = 1;
        const bool array = node->is_array();
        if (array) count = flow.flow->is_array ? node->size() : std::min<std::size_t>(node->size(), 1);
        for (std::size_t i = first; i < count; ++i) {
          const json::Json& item = array ? (*node)[i] : *node;
          bool missing = false;
          std::optional<plan::Row> built = run->build_item_row(flow, item, doc, missing);
          if (!built) continue;
          if (missing) {
            run->reject(std::move(*built), "missing_required_field", &flow.flow->label);
          } else {
            if (flow.flow->merge_parent) run->merge_parent(*flow.flow, row, *built);
            ++run->stats.rows_out;
            run->send(flow.port, std::move(*built));
          }
          if (run->rows_held >= kRowBatch) co_await flush_parser_ports(run.get());
        }
      }
      progress.after_row(run->ctx.source, run->stats.rows_in, run->stats.rows_out, run->stats.rows_rejected);
    }
  }
  co_await flush_parser_ports(run.get());

  if (run->rows_discarded > 0) {
    monitor::emit_node_log(run->ctx.source, run->ctx.label(), "warn", 0,
                           fmt::format("{} row(s) without a readable JSON in '{}' were discarded (enable Reject to keep them)",
                                       run->rows_discarded, run->config.source_field),
                           "panel");
  }
  for (const auto& [name, failure] : run->failures) {
    monitor::emit_node_log(run->ctx.source, run->ctx.label(), "warn", 0,
                           fmt::format("field '{}': {} value(s) could not be converted to {} and were kept as they are",
                                       name, failure.count, failure.type),
                           "panel");
  }
  run->stats.elapsed_ms = elapsed_ms_since(start);
  monitor::emit_node_completed(run->ctx.source, run->stats);
  co_return run->stats;
}

NodeKindDefinition kind_definition() {
  return {.kind = "json_parser", .shape = PortShape::main_in_whole_outputs, .requires_input = false,
          .body = run_json_parser};
}

}  // namespace velmora::nodes::json_parser
